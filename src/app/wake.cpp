/*
 * Builds a Wake-on-LAN packet from a textual MAC address and broadcasts it over UDP.
 */
#include "app/wake.h"

#include "lan/address.h"
#include "lan/udp.h"

namespace orvane::app {

std::array<uint8_t, 102> magicPacket(const std::array<uint8_t, 6>& mac) {
  std::array<uint8_t, 102> p{};
  for (size_t i = 0; i < 6; ++i) p[i] = 0xff;
  // The last byte written is at 6 + 6 * 15 + 5 = 101, which fills the array exactly.
  for (size_t rep = 0; rep < 16; ++rep)
    for (size_t i = 0; i < 6; ++i) p[6 + 6 * rep + i] = mac[i];
  return p;
}

Result<> Wake(std::string_view text) {
  auto hw = ORV_TRY(lan::ParseMAC(text));
  if (hw.size() != 6) return Fail("wake: not a 6-byte MAC address: " + std::string(text));
  std::array<uint8_t, 6> mac{};
  for (size_t i = 0; i < 6; ++i) mac[i] = hw[i];
  auto packet = magicPacket(mac);
  auto sock = ORV_TRY_WRAP(lan::OpenUDP(0), "wake");
  std::vector<IP> to = lan::broadcasts();
  // Leaves at least one destination when the list of directed broadcasts is empty.
  to.push_back(IP::V4(255, 255, 255, 255));
  for (const IP& ip : to) {
    for (uint16_t port : kWakePorts) (void)sock->SendTo(ip, port, packet);
  }
  return {};
}

}  // namespace orvane::app
