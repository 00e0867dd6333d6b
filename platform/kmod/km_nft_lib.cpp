/*
 * Loads libnftables at run time and runs nft command text on a context of it. The resolved
 * functions sit in one table that is filled once and shared by the whole process, while each
 * NftLib owns a context of its own. open() has to succeed before run() can do anything, and
 * close() or the destructor frees the context, after which open() may make a new one.
 */
#include "km_nft_lib.h"

#include <dlfcn.h>
#include <nftables/libnftables.h>

#include <mutex>

namespace kmod
{

namespace
{

const char *const kLibrary = "libnftables.so.1";

/* The library's functions; the prototypes come from its header. */
struct Api {
    decltype(&nft_ctx_new) ctx_new = nullptr;
    decltype(&nft_ctx_free) ctx_free = nullptr;
    decltype(&nft_ctx_buffer_output) buffer_output = nullptr;
    decltype(&nft_ctx_buffer_error) buffer_error = nullptr;
    decltype(&nft_ctx_get_output_buffer) get_output_buffer = nullptr;
    decltype(&nft_ctx_get_error_buffer) get_error_buffer = nullptr;
    decltype(&nft_ctx_output_set_flags) output_set_flags = nullptr;
    decltype(&nft_run_cmd_from_buffer) run_cmd_from_buffer = nullptr;
    bool loaded = false;
    std::string why; // why it could not be loaded
};

template <typename F>
bool bind(void *handle, const char *name, F &out, std::string &why)
{
    out = reinterpret_cast<F>(dlsym(handle, name));
    if (!out)
        why = std::string(kLibrary) + " has no " + name;
    return out != nullptr;
}

/* Loads the library once; the handle is kept for the life of the process. */
const Api &api()
{
    static Api a;
    static std::once_flag once;
    std::call_once(once, [] {
        // RTLD_NOW resolves the library's own symbols here, so an unusable library fails at load
        // and not in the middle of a later call. A failed load is final too: call_once does not
        // run again, and later calls get the same reason.
        void *h = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!h) {
            const char *e = dlerror();
            a.why = e ? e : kLibrary;
            return;
        }
        // The chain stops at the first function not found, so why names that one and the pointers
        // after it stay null. Callers must therefore check loaded before using any pointer.
        a.loaded = bind(h, "nft_ctx_new", a.ctx_new, a.why) &&
                   bind(h, "nft_ctx_free", a.ctx_free, a.why) &&
                   bind(h, "nft_ctx_buffer_output", a.buffer_output, a.why) &&
                   bind(h, "nft_ctx_buffer_error", a.buffer_error, a.why) &&
                   bind(h, "nft_ctx_get_output_buffer", a.get_output_buffer, a.why) &&
                   bind(h, "nft_ctx_get_error_buffer", a.get_error_buffer, a.why) &&
                   bind(h, "nft_ctx_output_set_flags", a.output_set_flags, a.why) &&
                   bind(h, "nft_run_cmd_from_buffer", a.run_cmd_from_buffer, a.why);
    });
    return a;
}

/* Without trailing new lines. */
std::string trimmed(const char *text)
{
    std::string s = text ? text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' '))
        s.pop_back();
    return s;
}

} // namespace

NftLib::~NftLib()
{
    close();
}

bool NftLib::open(std::string &why)
{
    if (ctx_)
        return true;
    const Api &a = api();
    if (!a.loaded) {
        why = a.why;
        return false;
    }
    ctx_ = a.ctx_new(NFT_CTX_DEFAULT);
    if (!ctx_) {
        why = "nft_ctx_new failed";
        return false;
    }
    // Unbuffered, the library would write to stdout and stderr and run() would have no text to
    // hand back. Closing on failure keeps is_open() false for a half-prepared context.
    if (a.buffer_output(ctx_) != 0 || a.buffer_error(ctx_) != 0) {
        why = "libnftables cannot buffer its output";
        close();
        return false;
    }
    return true;
}

void NftLib::close()
{
    if (ctx_)
        api().ctx_free(ctx_);
    ctx_ = nullptr;
}

bool NftLib::run(const std::string &cmds, std::string &err, std::string *out, bool json)
{
    err.clear();
    if (out)
        out->clear();
    if (!ctx_) {
        err = "libnftables is not open";
        return false;
    }
    const Api &a = api();
    // The flags stay set on the context, so they are written on each run; otherwise a text listing
    // after a JSON one would still come out as JSON.
    a.output_set_flags(ctx_, json ? NFT_CTX_OUTPUT_JSON : 0);
    int rc = a.run_cmd_from_buffer(ctx_, cmds.c_str());
    // both buffers are read after every run, so that neither carries text
    // into the next one
    std::string output = a.get_output_buffer(ctx_);
    err = trimmed(a.get_error_buffer(ctx_));
    if (out)
        *out = std::move(output);
    // A false result thus always carries a reason. Text in err does not itself mean failure, as it
    // is copied whatever rc is.
    if (rc != 0 && err.empty())
        err = "nft_run_cmd_from_buffer failed without a message";
    return rc == 0;
}

} // namespace kmod
