// The answering side of a viewer page driven through files: the page has made window.pc (with
// its own handlers); this answers the host's offer there, waits for gathering (all candidates in
// the answer, at most 5 s) and hands the answer over in a file that appears whole.
import fs from 'node:fs';

export async function answerInPage(page, offerSdp) {
  return page.evaluate(async (sdp) => {
    const pc = window.pc;
    await pc.setRemoteDescription({ type: 'offer', sdp });
    await pc.setLocalDescription(await pc.createAnswer());
    await new Promise((resolve) => {
      if (pc.iceGatheringState === 'complete') return resolve();
      pc.addEventListener('icegatheringstatechange', () => {
        if (pc.iceGatheringState === 'complete') resolve();
      });
      setTimeout(resolve, 5000);
    });
    return pc.localDescription.sdp;
  }, offerSdp);
}

// Writes the answer under another name first, so that the host never reads half of it.
export function writeAnswer(path, sdp) {
  fs.writeFileSync(path + '.tmp', sdp);
  fs.renameSync(path + '.tmp', path);
}
