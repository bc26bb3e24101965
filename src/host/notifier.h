// host/notifier.h: who is told about the sessions (the on-screen banner).
//
// Sessions() receives the full list every time it changes: device names of the live sessions,
// then "join:" + name per pending guest, then "pair:" + name + ":" + code while a pairing runs.
// Called from any task, never with the host lock held.
#pragma once

#include <string>
#include <vector>

namespace orvane::host {

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void Sessions(const std::vector<std::string>& names) = 0;
};

class NopNotifier final : public Notifier {
 public:
  void Sessions(const std::vector<std::string>&) override {}
};

}  // namespace orvane::host
