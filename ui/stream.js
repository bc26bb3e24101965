// stream.js: the viewer that takes over the page while a stream runs. A placeholder until the
// viewer itself is here: it only says that the connection starts.
import { toast } from './page.js';

export function startStream(computer) {
  void computer;
  toast('Connecting…');
}
