// AES against the FIPS-197 examples and OpenSSL, the CBC rules of the
// message cipher, and the key file format.
#include "aes.h"
#include "ate_cipher.h"

#include "harness.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <string>
#include <thread>
#include <vector>

namespace
{

// Takes two digits per byte and stops before a lone last digit, so "abc" gives just the byte 0xab.
// An empty string gives an empty vector. std::stoul throws when a pair starts with something that
// is not a hex digit, so the input has to be plain hex.
std::vector<uint8_t> unhex(const std::string &hex)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Writes lower-case digits, high half first, so 0x3f becomes "3f". The expected strings it is
// compared with must therefore be lower case too.
std::string tohex(const uint8_t *p, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// The size check keeps an empty vector's data(), which may be null, away from RAND_bytes.
std::vector<uint8_t> random_bytes(size_t n)
{
    std::vector<uint8_t> v(n);
    if (n) {
        EXPECT_EQ(RAND_bytes(v.data(), (int)n), 1);
    }
    return v;
}

// OpenSSL's AES-CBC without padding from a zero IV.
std::vector<uint8_t> openssl_cbc(bool encrypt, const std::vector<uint8_t> &key,
                                 const std::vector<uint8_t> &in)
{
    // A key that is neither 16 nor 24 bytes long is taken as a 256-bit one, so it must really hold
    // 32 bytes: OpenSSL gets just the pointer and reads what the cipher needs.
    const EVP_CIPHER *cipher = key.size() == 16   ? EVP_aes_128_cbc()
                               : key.size() == 24 ? EVP_aes_192_cbc()
                                                  : EVP_aes_256_cbc();
    uint8_t iv[16] = {0};
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    // One block more than the input, because OpenSSL may write up to a block beyond the input
    // length in an update. The spare part is cut off at the end.
    std::vector<uint8_t> out(in.size() + 16);
    int n1 = 0, n2 = 0;
    EXPECT_EQ(EVP_CipherInit_ex(ctx, cipher, nullptr, key.data(), iv, encrypt ? 1 : 0), 1);
    // Has to follow the init call, which sets up the context for the cipher. With padding left on,
    // 16 input bytes would encrypt to 32. With it off, the final call fails unless the input is a
    // whole number of blocks.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EXPECT_EQ(EVP_CipherUpdate(ctx, out.data(), &n1, in.data(), (int)in.size()), 1);
    EXPECT_EQ(EVP_CipherFinal_ex(ctx, out.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(ctx);
    // n1 bytes came from the update and n2 from the final call, so their sum is the real output
    // length.
    out.resize((size_t)(n1 + n2));
    return out;
}

const char kPlain[] = "00112233445566778899aabbccddeeff";

// One known answer. bits must fit the key string, four bits to a digit, and the hex is lower case
// because the results are compared as text from tohex.
struct fips_case {
    const char *key;
    int bits;
    const char *plain;
    const char *cipher;
};
// FIPS-197 Appendix C (C.1 to C.3) and Appendix B.
const fips_case kFips[] = {
    {"000102030405060708090a0b0c0d0e0f", 128, kPlain, "69c4e0d86a7b0430d8cdb78070b4c55a"},
    {"000102030405060708090a0b0c0d0e0f1011121314151617", 192, kPlain,
     "dda97ca4864cdfe06eaf70a0ec0d7191"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", 256, kPlain,
     "8ea2b7ca516745bfeafc49904b496089"},
    {"2b7e151628aed2a6abf7158809cf4f3c", 128, "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
};

} // namespace

// The tables are built on first use; threads that all start at once must
// still agree with the standard. (First in this file so the tables are new.)
TEST(Aes, FirstUseFromManyThreadsIsConsistent)
{
    std::vector<uint8_t> key = unhex(kFips[0].key), plain = unhex(kPlain);
    // Sized before a thread starts and not resized afterwards: each thread writes its own element,
    // so no lock is needed.
    std::vector<std::string> got(8);
    std::vector<std::thread> threads;
    // t is captured by value because the loop goes on changing it while the threads run. The key,
    // the plain text and the results are shared by reference, which holds as long as the threads
    // are joined within this test.
    for (size_t t = 0; t < got.size(); t++)
        threads.emplace_back([&, t] {
            aes_key_schedule ks;
            uint8_t out[16];
            aes_set_key(&ks, key.data(), 128);
            aes_encrypt(&ks, plain.data(), out);
            got[t] = tohex(out, 16);
        });
    // The results may be read only after the join, which makes the threads' writes visible here.
    for (auto &th : threads)
        th.join();
    for (const std::string &g : got)
        EXPECT_EQ(g, kFips[0].cipher);
}

TEST(Aes, Fips197ExampleVectors)
{
    for (const fips_case &c : kFips) {
        SCOPED_TRACE(c.key);
        std::vector<uint8_t> key = unhex(c.key), plain = unhex(c.plain);
        aes_key_schedule ks;
        aes_set_key(&ks, key.data(), c.bits);
        // The round count follows from the key size: 128 bits give 128 / 32 + 6 = 10 rounds, 192
        // give 12 and 256 give 14.
        EXPECT_EQ(ks.nr, c.bits / 32 + 6);
        uint8_t block[16];
        aes_encrypt(&ks, plain.data(), block);
        EXPECT_EQ(tohex(block, 16), c.cipher);
        // Input and output are the same buffer, so a decrypt that wrote output before it had
        // finished reading its input would fail here.
        aes_decrypt(&ks, block, block); // in place
        EXPECT_EQ(tohex(block, 16), c.plain);
    }
}

TEST(Aes, UnsupportedKeySizeLeavesScheduleAsItWas)
{
    // 127 and 129 lie right beside a valid size, and -128 has a valid size as its magnitude, so
    // neither rounding nor dropping the sign may let a value through.
    for (int bits : {0, 100, 127, 129, 512, -128}) {
        aes_key_schedule ks, before;
        // A fill that is not zero also reveals a schedule that was merely cleared.
        memset(&ks, 0xA5, sizeof(ks));
        before = ks;
        // 64 bytes are 512 bits, enough to cover the largest size tried here.
        uint8_t key[64] = {1, 2, 3};
        aes_set_key(&ks, key, bits);
        EXPECT_EQ(memcmp(&ks, &before, sizeof(ks)), 0) << bits;
    }
}

TEST(Aes, CbcAgreesWithOpenSslForEveryKeySize)
{
    for (size_t key_len : {16u, 24u, 32u}) {
        // Each length is a multiple of 16, as openssl_cbc needs without padding. 1008 bytes are 63
        // blocks and 2096 are 131.
        for (size_t len : {16u, 32u, 48u, 64u, 1008u, 2096u}) {
            SCOPED_TRACE(std::to_string(key_len) + "/" + std::to_string(len));
            std::vector<uint8_t> key = random_bytes(key_len), plain = random_bytes(len);
            aes_key_schedule ks;
            aes_set_key(&ks, key.data(), (int)key_len * 8);
            std::vector<uint8_t> ours(len);
            uint8_t iv[16] = {0};
            aes_cbc_encrypt(&ks, iv, plain.data(), ours.data(), len);
            std::vector<uint8_t> theirs = openssl_cbc(true, key, plain);
            EXPECT_EQ(tohex(ours.data(), len), tohex(theirs.data(), theirs.size()));
            // CBC mixes each block with the cipher block before it. Leaving the last one in iv
            // lets a following call carry on the chain, and it also means that iv cannot be used
            // again as a zero IV.
            EXPECT_EQ(memcmp(iv, ours.data() + len - 16, 16), 0) << "iv ends as the last block";

            std::vector<uint8_t> back(len);
            // A fresh zero IV, since the encryption above has overwritten the first one.
            uint8_t iv2[16] = {0};
            // Decrypts OpenSSL's output and not our own, so an error that encrypt and decrypt had
            // in common could not cancel itself out.
            aes_cbc_decrypt(&ks, iv2, theirs.data(), back.data(), len);
            EXPECT_EQ(back, plain);
        }
    }
}

TEST(MessageCipher, AgreesWithOpenSslOnMessagesOfSeveralLengths)
{
    std::vector<uint8_t> key = random_bytes(16);
    // The message cipher calls take no key argument. They work under the key set here, which stays
    // in force between calls, so each test sets its own first.
    ate_message_key_set(key.data());
    for (size_t len : {1u, 7u, 16u, 20u, 31u, 33u, 500u, 2095u, 2096u}) {
        SCOPED_TRACE(len);
        // Rounds up to whole blocks: 20 gives 35 / 16 * 16 = 32, 16 stays 16, and 2095 gives 2096.
        size_t padded = (len + 15) / 16 * 16;
        std::vector<uint8_t> plain = random_bytes(len);
        plain.resize(padded, 0); // zero padding, as the agent sends
        std::vector<uint8_t> ours(padded);
        // len is the unpadded length while both buffers hold the padded one, because the cipher
        // rounds up by itself.
        ASSERT_EQ(AesCbcEncrypt128(plain.data(), ours.data(), len), 0);
        EXPECT_EQ(ours, openssl_cbc(true, key, plain));

        // The copy is taken before either decryption, so that the in-place run starts from the
        // same cipher text.
        std::vector<uint8_t> copy = ours, separate(padded);
        ASSERT_EQ(AesCbcDecrypt128(ours.data(), separate.data(), len), 0);
        ASSERT_EQ(AesCbcDecrypt128(copy.data(), copy.data(), len), 0); // in place
        EXPECT_EQ(separate, plain);
        EXPECT_EQ(copy, plain);
    }
}

TEST(MessageCipher, TwentyBytesAreTwoWholeBlocksAndNothingMore)
{
    std::vector<uint8_t> key = random_bytes(16);
    ate_message_key_set(key.data());
    // Bytes 20 to 31 of the input are random and not zero. The expected text covers them as they
    // stand, so the cipher reads the rest of the last block from the caller's buffer and a caller
    // who wants zero padding must write it there.
    std::vector<uint8_t> in = random_bytes(48), out(48, 0xEE);
    ASSERT_EQ(AesCbcEncrypt128(in.data(), out.data(), 20), 0);
    std::vector<uint8_t> first32(in.begin(), in.begin() + 32);
    std::vector<uint8_t> expect = openssl_cbc(true, key, first32);
    EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 32), expect);
    for (size_t i = 32; i < 48; i++)
        EXPECT_EQ(out[i], 0xEE) << "byte " << i << " was written";
}

TEST(MessageCipher, ZeroLengthTouchesNothing)
{
    std::vector<uint8_t> key = random_bytes(16);
    ate_message_key_set(key.data());
    uint8_t in[16] = {1}, out[16];
    // The pattern lets a stray write show, whereas an untouched buffer without a fill would have
    // no known content to compare with.
    memset(out, 0x5A, sizeof(out));
    ASSERT_EQ(AesCbcEncrypt128(in, out, 0), 0);
    ASSERT_EQ(AesCbcDecrypt128(in, out, 0), 0);
    for (uint8_t b : out)
        EXPECT_EQ(b, 0x5A);
}

TEST(MessageCipher, OneBlockIsTheBlockCipherUnderTheMessageKey)
{
    // With a zero IV the first XOR changes nothing, so one CBC block must equal the plain block
    // encryption.
    std::vector<uint8_t> key = random_bytes(16), block = random_bytes(16);
    ate_message_key_set(key.data());
    aes_key_schedule ks;
    aes_set_key(&ks, key.data(), 128);
    uint8_t single[16], cbc[16];
    aes_encrypt(&ks, block.data(), single);
    ASSERT_EQ(AesCbcEncrypt128(block.data(), cbc, 16), 0);
    EXPECT_EQ(memcmp(single, cbc, 16), 0);
}

// The station side may well be the openssl command line tool.
TEST(MessageCipher, MatchesTheOpensslCommandLine)
{
    harness::TempRoot root(false);
    const std::string key_hex = "4154452d746573742d6b65792d303136";
    std::vector<uint8_t> key = unhex(key_hex);
    ate_message_key_set(key.data());
    std::string text = "nvram set SSID Lab1";
    std::vector<uint8_t> plain(text.begin(), text.end());
    // The text is 19 bytes long. It is filled with zeros to two blocks because -nopad makes the
    // tool refuse a partial block.
    plain.resize(32, 0);
    root.write("/plain.bin", std::string(plain.begin(), plain.end()));
    ASSERT_EQ(harness::sh("openssl enc -aes-128-cbc -nopad -K " + key_hex +
                          " -iv 00000000000000000000000000000000 -in " + root.file("/plain.bin") +
                          " -out " + root.file("/cipher.bin")),
              0);
    std::string theirs = root.read("/cipher.bin");
    std::vector<uint8_t> ours(32);
    ASSERT_EQ(AesCbcEncrypt128(plain.data(), ours.data(), 32), 0);
    EXPECT_EQ(std::string(ours.begin(), ours.end()), theirs);
}

TEST(MessageKey, FileContentForms)
{
    // Two forms are accepted: 16 raw bytes, or 32 hex digits in either case, each with an optional
    // line end. A file of exactly 16 bytes is taken whole, so in "0123456789abcde\n" the newline
    // becomes the last key byte, 0a. A space or a "zz" among 32 characters gives the same result
    // code as a wrong length.
    struct {
        std::string content;
        ate_key_result_t rc;
        std::string key_hex; // when rc is ATE_KEY_OK
    } cases[] = {
        {"ATE-test-key-016", ATE_KEY_OK, "4154452d746573742d6b65792d303136"},
        {"ATE-test-key-016\n", ATE_KEY_OK, "4154452d746573742d6b65792d303136"},
        {"ATE-test-key-016\r\n", ATE_KEY_OK, "4154452d746573742d6b65792d303136"},
        {"4154452d746573742d6b65792d303136", ATE_KEY_OK, "4154452d746573742d6b65792d303136"},
        {"4154452D746573742D6B65792D303136\n", ATE_KEY_OK, "4154452d746573742d6b65792d303136"},
        {"0123456789abcde\n", ATE_KEY_OK, "3031323334353637383961626364650a"},
        {"", ATE_KEY_BAD_LENGTH, ""},
        {"short-key", ATE_KEY_BAD_LENGTH, ""},
        {"ATE-test-key-0167", ATE_KEY_BAD_LENGTH, ""},
        {"4154452074657374 2d6b65792d30313", ATE_KEY_BAD_LENGTH, ""},
        {"zz544520746573742d6b65792d303136", ATE_KEY_BAD_LENGTH, ""},
        {"4154452d746573742d6b65792d3031360", ATE_KEY_BAD_LENGTH, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.content);
        uint8_t key[16] = {0};
        ate_key_result_t rc = ate_key_parse(reinterpret_cast<const uint8_t *>(c.content.data()),
                                            c.content.size(), key);
        EXPECT_EQ(rc, c.rc);
        if (rc == ATE_KEY_OK) {
            EXPECT_EQ(tohex(key, 16), c.key_hex);
        }
    }
}

TEST(MessageKey, OnlyAPrivateRegularFileIsAccepted)
{
    harness::TempRoot root(false);
    root.write("/key", "ATE-test-key-016");
    root.write("/other", "ATE-test-key-016");
    ASSERT_EQ(symlink(root.file("/other").c_str(), root.file("/link").c_str()), 0);
    // Any read right for the group or for others is refused, and a symbolic link is refused even
    // when its target is private.
    struct {
        const char *path;
        mode_t mode;
        ate_key_result_t rc;
    } cases[] = {
        {"/key", 0600, ATE_KEY_OK},          {"/key", 0400, ATE_KEY_OK},
        {"/key", 0640, ATE_KEY_NOT_PRIVATE}, {"/key", 0604, ATE_KEY_NOT_PRIVATE},
        {"/missing", 0600, ATE_KEY_MISSING}, {"/link", 0600, ATE_KEY_UNREADABLE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.mode));
        // The rows share /key, so the mode is set again for each one. For /missing the call simply
        // fails, and the load then reports the absent file.
        chmod(root.file(c.path).c_str(), c.mode);
        // Gives the link's target the row's mode, so that /link is turned down for being a link
        // and not for the rights of the file behind it.
        chmod(root.file("/other").c_str(), c.mode);
        EXPECT_EQ(ate_message_key_load(root.file(c.path).c_str()), c.rc);
    }
    // Mode 0700 is private as far as the rights go, so this result comes from the path not being a
    // regular file.
    std::string dir = root.file("/dir");
    mkdir(dir.c_str(), 0700);
    EXPECT_EQ(ate_message_key_load(dir.c_str()), ATE_KEY_NOT_PRIVATE);
}
