/* Internal: libnftables, loaded when the nftables backend starts, so that a
 * process using the simulation runs where the library is not installed.
 *
 * One context; commands go in as nft's own text, and a buffer of commands
 * is one transaction (all of it applies, or none). The owner serialises the
 * calls (libnftables contexts are not thread-safe). */
#ifndef PLATFORM_KM_NFT_LIB_H
#define PLATFORM_KM_NFT_LIB_H

#include <string>

struct nft_ctx;

namespace kmod
{

class NftLib
{
  public:
    NftLib() = default;
    ~NftLib();
    NftLib(const NftLib &) = delete;
    NftLib &operator=(const NftLib &) = delete;

    /* Loads the library (once per process) and makes a context: true, or
     * false with the reason in why. */
    bool open(std::string &why);
    /* Frees the context; the library stays loaded. */
    void close();
    bool is_open() const { return ctx_ != nullptr; }

    /* Runs the commands: true, or false with libnftables' error text in err
     * (nothing of the buffer applied). With json, the output (of list
     * commands) is nft's JSON form, else its text form, into *out. */
    bool run(const std::string &cmds, std::string &err, std::string *out = nullptr,
             bool json = false);

  private:
    struct nft_ctx *ctx_ = nullptr;
};

} // namespace kmod

#endif
