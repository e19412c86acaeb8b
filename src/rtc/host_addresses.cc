/*
 * Sorts the machine's IP addresses into usable, loopback and useless ones and returns those worth
 * gathering candidates on. hostAddresses collects the system's list and passes it to
 * chooseHostAddresses, which filters, orders and trims it. That second step asks nothing of the
 * system, so the same arguments give the same result.
 */
#include "rtc/host_addresses.h"

#include <gio/gio.h>
#include <nice/interfaces.h>

#include <algorithm>

#include "platform/net.h"

namespace zb::rtc {

namespace {

enum class Kind { Usable, Loopback, Useless };

Kind kindOf(const std::string& literal) {
  GInetAddress* a = g_inet_address_new_from_string(literal.c_str());
  if (a == nullptr) return Kind::Useless;
  Kind k = Kind::Usable;
  if (g_inet_address_get_is_loopback(a)) {
    k = Kind::Loopback;
  } else if (g_inet_address_get_is_link_local(a) || g_inet_address_get_is_any(a) ||
             g_inet_address_get_is_multicast(a)) {
    k = Kind::Useless;
  }
  g_object_unref(a);
  return k;
}

}  // namespace

std::vector<std::string> chooseHostAddresses(const std::vector<std::string>& local, const std::string& preferred,
                                             std::size_t limit) {
  std::vector<std::string> usable;
  std::vector<std::string> loopback;
  for (const std::string& a : local) {
    Kind k = kindOf(a);
    // A useless address also selects the loopback list here; the next condition keeps it out.
    std::vector<std::string>& into = k == Kind::Usable ? usable : loopback;
    if (k != Kind::Useless && std::find(into.begin(), into.end(), a) == into.end()) into.push_back(a);
  }
  std::vector<std::string>& chosen = usable.empty() ? loopback : usable;
  auto first = std::find(chosen.begin(), chosen.end(), preferred);
  // Moves the preferred address to the front and keeps the others in order: {A, B, C} with C
  // preferred becomes {C, A, B}. This must precede the trim, which cuts from the end.
  if (first != chosen.end()) std::rotate(chosen.begin(), first, first + 1);
  if (chosen.size() > limit) chosen.resize(limit);
  return chosen;
}

std::vector<std::string> hostAddresses() {
  std::vector<std::string> local;
  // TRUE includes loopback addresses, without which the fallback would have nothing to choose.
  GList* ips = nice_interfaces_get_local_ips(TRUE);
  for (GList* i = ips; i != nullptr; i = i->next) local.emplace_back(static_cast<const char*>(i->data));
  g_list_free_full(ips, g_free);
  const std::size_t limit = platform::hostAddressesPerConnection();
  // Looking the route up only matters when some addresses must be left out.
  std::string preferred;
  if (local.size() > limit) preferred = platform::defaultRouteAddress().value_or("");
  return chooseHostAddresses(local, preferred, limit);
}

}  // namespace zb::rtc
