/* The watcher's cheap look at @active and @active6: one nf_tables netlink
 * dump of a set's elements, read straight from the kernel's messages. libnftables
 * would fetch its whole cache and format every element as text or JSON
 * first, which costs ten times as much at tens of thousands of elements. */
#include "km_nft.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nf_tables.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netlink.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <vector>

namespace kmod
{
namespace nft
{

namespace
{

// Appends one netlink attribute to msg. nla_len counts the header and the data but not the
// padding, while the buffer grows by the aligned size, so the next attribute starts on a 4-byte
// boundary. For the name "admitd" with its NUL, nla_len is 4 + 7 = 11 and msg grows by 12, the
// last byte being zero.
void put_attr(std::vector<char> &msg, unsigned short type, const void *data, size_t len)
{
    struct nlattr a;
    a.nla_len = (unsigned short)(NLA_HDRLEN + len);
    a.nla_type = type;
    size_t at = msg.size();
    msg.resize(at + NLA_ALIGN(a.nla_len), 0);
    memcpy(msg.data() + at, &a, sizeof(a));
    memcpy(msg.data() + at + NLA_HDRLEN, data, len);
}

/* Calls f(type, payload, length) for each attribute in [p, p + len). */
template <typename F>
void each_attr(const char *p, size_t len, F f)
{
    while (len >= NLA_HDRLEN) {
        struct nlattr a;
        memcpy(&a, p, sizeof(a));
        // A length below the header's own size would underflow the payload length below, and one
        // beyond len would read past the buffer; either ends the walk.
        if (a.nla_len < NLA_HDRLEN || a.nla_len > len)
            return;
        // The mask strips the nested and byte-order flags, so that callers compare plain type
        // numbers.
        f(a.nla_type & NLA_TYPE_MASK, p + NLA_HDRLEN, (size_t)a.nla_len - NLA_HDRLEN);
        size_t step = NLA_ALIGN(a.nla_len);
        // The last attribute may come without its padding: with nla_len and len both 10, step is
        // 12, and len - step would wrap around.
        if (step >= len)
            return;
        p += step;
        len -= step;
    }
}

/* The keys of key_len bytes of one NFT_MSG_NEWSETELEM message's elements. */
void keys_of(const char *attrs, size_t len, size_t key_len, std::vector<uint64_t> &out)
{
    // The nesting is list, element, key, value, and each level is walked by its own each_attr.
    each_attr(attrs, len, [&](int type, const char *p, size_t n) {
        if (type != NFTA_SET_ELEM_LIST_ELEMENTS)
            return;
        each_attr(p, n, [&](int t, const char *e, size_t en) {
            if (t != NFTA_LIST_ELEM)
                return;
            each_attr(e, en, [&](int k, const char *key, size_t kn) {
                if (k != NFTA_SET_ELEM_KEY)
                    return;
                each_attr(key, kn, [&](int d, const char *v, size_t vn) {
                    uint64_t a = 0;
                    if (d == NFTA_DATA_VALUE && vn == key_len) {
                        // The bytes are copied as they come into a zeroed integer, the layout
                        // mac_key also gives: a MAC fills the first six bytes and the last two
                        // stay zero, so the two compare equal.
                        memcpy(&a, v, key_len);
                        out.push_back(a);
                    }
                });
            });
        });
    });
}

} // namespace

// Appends the set's keys to out without clearing it. On false, err holds the reason and out may
// already hold part of the keys, so a caller must not take them for the whole set.
bool dump_set_keys(const char *table, const char *set, size_t key_len, std::vector<uint64_t> &out,
                   std::string &err)
{
    // The upper bound keeps the copy in keys_of within its 8-byte integer.
    if (key_len == 0 || key_len > sizeof(uint64_t)) {
        err = "netlink: keys of that length are not read";
        return false;
    }
    int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd < 0) {
        err = std::string("netlink socket: ") + strerror(errno);
        return false;
    }
    // Bounds each recv to five seconds; when it runs out, recv fails and the dump ends with an
    // error instead of blocking.
    struct timeval tv = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    // Room for both headers is kept at the front and filled in later, since nlmsg_len is known
    // only once the attributes are appended.
    std::vector<char> msg(NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct nfgenmsg)), 0);
    put_attr(msg, NFTA_SET_ELEM_LIST_TABLE, table, strlen(table) + 1);
    put_attr(msg, NFTA_SET_ELEM_LIST_SET, set, strlen(set) + 1);
    struct nlmsghdr h;
    memset(&h, 0, sizeof(h));
    h.nlmsg_len = (unsigned)msg.size();
    // The high byte names the netfilter subsystem, the low byte the message within it.
    h.nlmsg_type = (NFNL_SUBSYS_NFTABLES << 8) | NFT_MSG_GETSETELEM;
    h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    h.nlmsg_seq = (unsigned)time(nullptr);
    memcpy(msg.data(), &h, sizeof(h));
    struct nfgenmsg g;
    memset(&g, 0, sizeof(g));
    g.nfgen_family = NFPROTO_INET;
    g.version = NFNETLINK_V0;
    memcpy(msg.data() + NLMSG_HDRLEN, &g, sizeof(g));
    struct sockaddr_nl kernel;
    memset(&kernel, 0, sizeof(kernel));
    kernel.nl_family = AF_NETLINK;
    if (sendto(fd, msg.data(), msg.size(), 0, (struct sockaddr *)&kernel, sizeof(kernel)) < 0) {
        err = std::string("netlink send: ") + strerror(errno);
        close(fd);
        return false;
    }
    std::vector<char> buf(1 << 17);
    bool done = false, ok = true;
    while (!done && ok) {
        ssize_t n = recv(fd, buf.data(), buf.size(), 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            err = std::string("netlink receive: ") + strerror(errno);
            ok = false;
            break;
        }
        size_t left = (size_t)n;
        for (const char *p = buf.data(); left >= NLMSG_HDRLEN;) {
            struct nlmsghdr m;
            memcpy(&m, p, sizeof(m));
            if (m.nlmsg_len < NLMSG_HDRLEN || m.nlmsg_len > left)
                break;
            // Tested before the message type, because the closing NLMSG_DONE can carry this flag
            // too and would otherwise pass for success.
            if (m.nlmsg_flags & NLM_F_DUMP_INTR) {
                // the set changed during the dump: what it gave may lack
                // elements that are there
                err = "netlink: the dump was interrupted by a change";
                ok = false;
                done = true;
            } else if (m.nlmsg_type == NLMSG_DONE) {
                done = true;
            } else if (m.nlmsg_type == NLMSG_ERROR) {
                struct nlmsgerr e;
                memcpy(&e, p + NLMSG_HDRLEN, sizeof(e));
                // The kernel gives a negative errno here; zero is a plain acknowledgement and no
                // failure.
                if (e.error != 0) {
                    err = std::string("netlink: ") + strerror(-e.error);
                    ok = false;
                }
                done = true;
            } else if ((m.nlmsg_type & 0xff) == NFT_MSG_NEWSETELEM) {
                // The attributes follow the two headers, 16 + 4 = 20 bytes into the message.
                size_t head = NLMSG_HDRLEN + NLMSG_ALIGN(sizeof(struct nfgenmsg));
                if (m.nlmsg_len > head)
                    keys_of(p + head, m.nlmsg_len - head, key_len, out);
            }
            size_t step = NLMSG_ALIGN(m.nlmsg_len);
            if (step >= left)
                break;
            p += step;
            left -= step;
        }
    }
    close(fd);
    return ok;
}

} // namespace nft
} // namespace kmod
