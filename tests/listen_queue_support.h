// How many connections wait in the queue of a listening unix socket: those
// its server has not taken yet (what `ss -xl` shows as Recv-Q), read from
// the kernel's socket diagnostics.  A stopped sound server takes none, and
// a connection left there stays there even once its client has closed it.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace kvtest {

// NLMSG_OK, with the message's unsigned length compared to what is left of
// the reply as a count that may go below 0 (NLMSG_NEXT takes a message's
// aligned length off it).
inline bool NetlinkMessageFits(const nlmsghdr* AHeader, int ALeft) {
  return ALeft >= static_cast<int>(sizeof(nlmsghdr)) && AHeader->nlmsg_len >= sizeof(nlmsghdr) &&
         AHeader->nlmsg_len <= static_cast<unsigned>(ALeft);
}

// The connections waiting in the queue of the socket listening at APath;
// -1 when none listens there (or the kernel does not tell).
inline int ListenQueue(const std::string& APath) {
  const int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return -1;
  struct {
    nlmsghdr Header;
    unix_diag_req Request;
  } ask{};
  ask.Header.nlmsg_len = sizeof ask;
  ask.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  ask.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  ask.Request.sdiag_family = AF_UNIX;
  ask.Request.udiag_states = 1u << 10;  // listening (TCP_LISTEN)
  ask.Request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_RQLEN;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  int queue = -1;
  if (sendto(fd, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) == sizeof ask) {
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    while (!done) {
      const ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      int left = static_cast<int>(n);
      for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NetlinkMessageFits(h, left); h = NLMSG_NEXT(h, left)) {
        if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
          done = true;
          break;
        }
        const auto* d = static_cast<const unix_diag_msg*>(NLMSG_DATA(h));
        int attrLeft = static_cast<int>(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
        std::string name;
        int rqueue = -1;
        for (auto* a = reinterpret_cast<const rtattr*>(d + 1); RTA_OK(a, attrLeft); a = RTA_NEXT(a, attrLeft)) {
          if (a->rta_type == UNIX_DIAG_NAME)
            name.assign(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a));
          else if (a->rta_type == UNIX_DIAG_RQLEN && RTA_PAYLOAD(a) >= sizeof(unix_diag_rqlen))
            rqueue = static_cast<int>(static_cast<const unix_diag_rqlen*>(RTA_DATA(a))->udiag_rqueue);
        }
        while (!name.empty() && name.back() == '\0') name.pop_back();
        if (name == APath) queue = rqueue;
      }
    }
  }
  close(fd);
  return queue;
}

}  // namespace kvtest
