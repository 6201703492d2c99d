/*
 * Builds small networks inside the kernel by switching the calling thread between network
 * namespaces and holding each one through an open descriptor. The hub and hosts are made one at a
 * time, and the `ip` program wires them up from forked children. The first step that fails stores
 * its reason in error_ and ends construction, so error() has to be checked before the hosts are
 * used.
 */
#include "core/tests/netns.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace quon::testing {

namespace {

// Namespaces belong to threads, so the path goes through thread-self; /proc/self would show the
// main thread's namespace instead.
constexpr char kOwnNamespace[] = "/proc/thread-self/ns/net";

bool interface_up(int s, const char* name) {
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "%s", name);
  if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) return false;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  return ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
}

std::string find_ip() {
  for (const char* dir : {"/usr/sbin", "/sbin", "/usr/bin", "/bin"}) {
    std::string path = std::string(dir) + "/ip";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return "";
}

}  // namespace

std::string namespaces_unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  if (find_ip().empty()) return "no `ip` program to build the bridge with";
  return "";
}

bool enter_namespace(const char* address) {
  if (::unshare(CLONE_NEWNET) != 0) return false;
  int s = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  bool ok = interface_up(s, "lo");
  ifreq a{};
  std::snprintf(a.ifr_name, sizeof a.ifr_name, "lo:1");
  auto* sin = reinterpret_cast<sockaddr_in*>(&a.ifr_addr);
  sin->sin_family = AF_INET;
  ::inet_pton(AF_INET, address, &sin->sin_addr);
  // Giving lo:1 an address creates the alias, so this comes before the netmask. Address and
  // netmask share one union in ifreq, which lets sin fill both.
  ok = ok && ::ioctl(s, SIOCSIFADDR, &a) == 0;
  ::inet_pton(AF_INET, "255.255.255.0", &sin->sin_addr);
  ok = ok && ::ioctl(s, SIOCSIFNETMASK, &a) == 0 && interface_up(s, "lo:1");
  ::close(s);
  return ok;
}

BridgedHosts::BridgedHosts(int count) {
  error_ = namespaces_unavailable();
  if (!error_.empty()) return;
  original_ = ::open(kOwnNamespace, O_RDONLY | O_CLOEXEC);
  hub_ = make_namespace();
  if (hub_ < 0) return;
  if (!ip(hub_, {"link", "add", "br0", "type", "bridge"}) || !ip(hub_, {"link", "set", "br0", "up"})) return;
  // The handles are close-on-exec, so `ip` cannot inherit them; it opens them through this
  // process's descriptor table.
  const std::string self = "/proc/" + std::to_string(::getpid()) + "/fd/";
  for (int i = 0; i < count; ++i) {
    int ns = make_namespace();
    if (ns < 0) return;
    hosts_.push_back(ns);
    const std::string port = "vh" + std::to_string(i);
    const std::string cidr = "10.78.0." + std::to_string(i + 1) + "/24";
    if (!ip(hub_, {"link", "add", port, "type", "veth", "peer", "name", "eth0", "netns", self + std::to_string(ns)}) ||
        !ip(hub_, {"link", "set", port, "master", "br0", "up"}) || !ip(ns, {"link", "set", "lo", "up"}) ||
        !ip(ns, {"addr", "add", cidr, "dev", "eth0"}) || !ip(ns, {"link", "set", "eth0", "up"}) ||
        !ip(ns, {"route", "add", "default", "dev", "eth0"})) {
      return;
    }
  }
}

BridgedHosts::~BridgedHosts() {
  // The last reference to a namespace takes its interfaces with it.
  for (int ns : hosts_) ::close(ns);
  if (hub_ >= 0) ::close(hub_);
  if (original_ >= 0) ::close(original_);
}

std::array<std::uint8_t, 4> BridgedHosts::address(int host) const {
  return {10, 78, 0, static_cast<std::uint8_t>(host + 1)};
}

// unshare moves the thread into the new namespace, the open descriptor keeps that namespace alive,
// and setns brings the thread back.
int BridgedHosts::make_namespace() {
  if (original_ < 0 || ::unshare(CLONE_NEWNET) != 0) {
    error_ = "no network namespace can be made here";
    return -1;
  }
  int ns = ::open(kOwnNamespace, O_RDONLY | O_CLOEXEC);
  if (::setns(original_, CLONE_NEWNET) != 0) std::abort();  // never leave the test in the wrong network
  if (ns < 0) error_ = "cannot hold a network namespace";
  return ns;
}

// Only the child enters ns, so the caller's thread stays where it is. argv is filled before the
// fork and borrows the strings of args. A failed setns or exec ends the child with a nonzero code,
// which the parent reports like a failure of `ip` itself.
bool BridgedHosts::ip(int ns, const std::vector<std::string>& args) {
  static const std::string program = find_ip();
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = ::fork();
  if (child < 0) {
    error_ = "fork failed";
    return false;
  }
  if (child == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    if (null >= 0) {
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    if (::setns(ns, CLONE_NEWNET) != 0) ::_exit(126);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error_ = "ip";
    for (const std::string& a : args) error_ += " " + a;
    error_ += " failed";
    return false;
  }
  return true;
}

// Saves the namespace the thread is in now, not the original one, so guards can nest; each must
// end on the thread that made it, in reverse order.
BridgedHosts::Inside::Inside(const BridgedHosts& hosts, int host) : back_(::open(kOwnNamespace, O_RDONLY | O_CLOEXEC)) {
  if (back_ < 0 || ::setns(hosts.hosts_.at(static_cast<std::size_t>(host)), CLONE_NEWNET) != 0) std::abort();
}

BridgedHosts::Inside::~Inside() {
  if (::setns(back_, CLONE_NEWNET) != 0) std::abort();
  ::close(back_);
}

}  // namespace quon::testing
