// The agent as a process on 127.0.0.1:7329 inside a private network
// namespace, driven over real UDP by the station client (atecli) and, for
// datagrams no station would send, by a socket of the test itself.
#include "aes.h"
#include "ate_agent.h"
#include "ate_cipher.h"
#include "ate_types.h"

#include "cfm.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

namespace
{

// Most tests start an agent process, send it commands, and compare three things: the decrypted
// reply, the lines the agent logs, and the settings and files it leaves under the scratch root.
// Commands go through the station client, or through a socket of the test when the datagram itself
// matters. The root and the network namespace are made once for the AgentTest suite, so settings
// and log files carry over from test to test; only the key file and the LAN address are renewed
// before each. An agent reads both at start, so a test changes them before creating it.
const char kKeyText[] = "ATE-test-key-016";
const char kKeyFile[] = "/etc/ate/message.key";

harness::TempRoot *g_root = nullptr;

// Counts overlapping matches too, since the search resumes one character after each hit.
int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

// Makes one shell word of any text, as the commands contain semicolons, quotes and control bytes.
// A single quote closes the quoting, adds an escaped quote and opens it again: a'b becomes
// 'a'\''b'.
std::string shell_quoted(const std::string &s)
{
    std::string q = "'";
    for (char c : s) {
        if (c == '\'')
            q += "'\\''";
        else
            q += c;
    }
    return q + "'";
}

// A key that is not set reads as an empty string, which tests use to see that nothing was stored.
std::string config(const char *key)
{
    char buf[256];
    GetValue(key, buf);
    return buf;
}

// The mode is set explicitly after writing, because the agent refuses a key file whose mode is not
// 0600.
void write_key(const std::string &content, mode_t mode = 0600)
{
    g_root->write(kKeyFile, content);
    chmod(g_root->file(kKeyFile).c_str(), mode);
}

struct cli_result {
    // 0 for a reply starting with "success", 1 for another reply, 2 when no reply came, 3 for
    // unusable arguments.
    int rc;
    std::string reply;   // the text atecli printed
    std::string verbose; // "reply N bytes: .." from -v
};

// One command through the station client.
cli_result station(const std::string &command, const std::string &key_args = "")
{
    std::string err_file = g_root->file("/var/log/atecli.err");
    // Without key_args the client reads the same key file as the agent, so the two agree whatever
    // form the key is written in.
    std::string keys = key_args.empty() ? "-k " + g_root->file(kKeyFile) : key_args;
    std::string out;
    // The "--" ends the options, so a command is never taken for one. Standard error, with the -v
    // dump, goes to a file because only standard output is captured here.
    int rc = harness::sh(harness::bin("atecli") + " " + keys + " -a 127.0.0.1 -t 3000 -v -- " +
                             shell_quoted(command) + " 2>" + err_file,
                         &out);
    // Takes off the one line end that follows the printed reply, so that the texts compare
    // exactly.
    if (!out.empty() && out.back() == '\n')
        out.pop_back();
    return {rc, out, g_root->read("/var/log/atecli.err")};
}

// A running agent; stopped (and its lock released) when it goes.
class Agent
{
  public:
    // Starts the process and returns without waiting. A test calls serving() before it sends
    // anything, or the datagram may arrive before the port is open.
    Agent()
        : proc_(std::make_unique<harness::Process>(std::vector<std::string>{harness::bin("ate")},
                                                   g_root->path()))
    {
    }
    // Waits for the line the agent logs last in its start-up.
    bool serving() { return proc_->wait_output("ATE start loop."); }
    harness::Process &proc() { return *proc_; }
    std::string log() const { return proc_->out(); }

  private:
    std::unique_ptr<harness::Process> proc_;
};

// The test's own socket to the agent, for raw datagrams.
class RawPeer
{
  public:
    RawPeer()
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        struct sockaddr_in agent = {};
        agent.sin_family = AF_INET;
        agent.sin_port = htons(ATE_PORT);
        agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Connecting a UDP socket sends nothing; it fixes the peer, so send and recv need no
        // address and datagrams from elsewhere are not delivered. EXPECT is used because ASSERT
        // cannot return from a constructor.
        EXPECT_EQ(connect(fd_, reinterpret_cast<struct sockaddr *>(&agent), sizeof(agent)), 0);
    }
    ~RawPeer() { close(fd_); }
    void send_bytes(const std::vector<uint8_t> &bytes)
    {
        // An empty vector is sent as a real datagram of length 0, for which send returns 0.
        ASSERT_EQ(send(fd_, bytes.data(), bytes.size(), 0), (ssize_t)bytes.size());
    }
    // The decrypted reply ("" and false on time-out).
    bool reply(std::string *text, size_t *length = nullptr)
    {
        struct pollfd pfd = {fd_, POLLIN, 0};
        if (poll(&pfd, 1, 3000) != 1)
            return false;
        // Both buffers have room for rounding the length up to a whole block, and the zeros
        // already in buf complete a short last block. The extra byte of plain keeps a terminator
        // behind the text even if every block is full.
        std::vector<uint8_t> buf(ATE_CIPHER_BUF_SIZE + 16, 0), plain(ATE_CIPHER_BUF_SIZE + 17, 0);
        ssize_t n = recv(fd_, buf.data(), ATE_CIPHER_BUF_SIZE, 0);
        if (n < 0)
            return false;
        // Uses the key that SetUpTestSuite gave to the cipher in this process. A length of 20 is
        // decrypted as 32 bytes.
        AesCbcDecrypt128(buf.data(), plain.data(), ((size_t)n + 15) / 16 * 16);
        if (length)
            *length = (size_t)n;
        *text = reinterpret_cast<const char *>(plain.data());
        return true;
    }

  private:
    int fd_ = -1;
};

// Encrypts text padded with zeros. "envram long" has 11 characters and gives 16 bytes; with
// padded_to 2097 it is encrypted as 2112 bytes and cut to 2097. An empty text without padding
// gives an empty datagram.
std::vector<uint8_t> encrypt_text(const std::string &text, size_t padded_to = 0)
{
    // padded_to need not be a whole number of blocks: the datagram is cut
    // to it after encrypting whole blocks.
    size_t len = std::max(padded_to, (text.size() + 15) / 16 * 16);
    size_t blocks = (len + 15) / 16 * 16;
    std::vector<uint8_t> plain(blocks, 0), cipher(blocks, 0);
    memcpy(plain.data(), text.data(), text.size());
    AesCbcEncrypt128(plain.data(), cipher.data(), blocks);
    cipher.resize(len);
    return cipher;
}

// Common ground for the tests that run an agent: one root for the whole suite, and a valid key and
// address before each test.
class AgentTest : public ::testing::Test
{
  protected:
    static void SetUpTestSuite()
    {
        // Entered before any socket is opened, so the fixed port cannot clash with other programs
        // on the host, and the agents started later inherit the namespace.
        harness::enter_private_netns();
        g_root = new harness::TempRoot();
        // Sets the key for encrypting and decrypting in the test process itself; an agent takes
        // its key from the file.
        ate_message_key_set(reinterpret_cast<const uint8_t *>(kKeyText));
    }
    static void TearDownTestSuite()
    {
        delete g_root;
        g_root = nullptr;
    }
    void SetUp() override
    {
        // Some tests leave an unusable key file or address behind, so both are put right before
        // each test.
        write_key(kKeyText);
        ASSERT_EQ(__wrap_SetValue("lan.ip", "127.0.0.1"), 0);
        ASSERT_EQ(CommitCfm(), 0);
    }
};

} // namespace

// Each row: a command, the reply, and a line the agent logs for it.
TEST_F(AgentTest, DispatchAnswersEachCommandAsItsTableSays)
{
    // One agent serves all rows in order, so a later row sees what earlier ones set: the MTU is
    // 1480 after the first row and 1400 after the "WAIT_TIME=5;MTU_DHCP=1400" one, which is the
    // value checked at the end.
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    struct {
        std::string command;
        std::string reply;
        std::string logged;
    } cases[] = {
        {"nvram set MTU_DHCP=1480", "success",
         "No build-in command found : set to nvram [MTU_DHCP]=[1480]."},
        {"nvram set FOO=1", "success", "Unknown key : FOO"},
        {"nvram set FOO;BAR", "success", "recv << [nvram set FOO;BAR]"},
        {"nvram get SSID", "error:", "parameter {get} is error, should be \"set\""},
        {"NVRAM set FOO=1", "error:", "recv << [NVRAM set FOO=1]"},
        {"envram x", "success", "recv << [envram x]"},
        {"envram", "success", "recv << [envram]"},
        // Control bytes of a request are echoed escaped, on the echo's own line.
        {"envram a\r\n[ATE] 0001 forged\x1b[2J", "success",
         "recv << [envram a\\r\\n[ATE] 0001 forged\\x1b[2J]"},
        {"test", "error:", "here is test..."},
        {"unknown words", "error:", "recv << [unknown words]"},
        {"\"unmatched quote", "error:", "empty request"},
        {" ", "error:", "recv << [ ]"},
        // Missing words are never read: answered "error:".
        {"nvram", "error:", "parameter {} is error, should be \"set\""},
        {"nvram set", "error:", "nvram set: no setting given"},
        {"Kelvo_mfg", "error:", "recv << [Kelvo_mfg]"},
        {"Kelvo_mfg check", "error:", "recv << [Kelvo_mfg check]"},
        // Sub-command case rules (the checks themselves: checks_test.cpp).
        {"Kelvo_mfg htmlversioninfo", "error:", "recv << [Kelvo_mfg htmlversioninfo]"},
        {"Kelvo_mfg check usb3.0 disk.bin", "error:", "recv << [Kelvo_mfg check usb3.0 disk.bin]"},
        {"Kelvo_mfg check WPSButton", "success", "recv << [Kelvo_mfg check WPSButton]"},
        {"Kelvo_mfg check wpsbutton", "error:", "recv << [Kelvo_mfg check wpsbutton]"},
        {"nvram set meshid lab-mesh", "success", "recv << [nvram set meshid lab-mesh]"},
        {"nvram set WAIT_TIME=5;MTU_DHCP=1400", "success",
         "setting default mib: wan1.dynamicMTU = 1400"},
        {"ledtest on", "success", "light all led!"},
        {"qca tx 5 2412",
         "error:", "Failed(9) to write art.in error (fd=-1), Bad file descriptor."},
        {"qca", "error:cmd not find", "recv << [qca]"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.command);
        cli_result r = station(c.command);
        EXPECT_EQ(r.reply, c.reply);
        // The client's exit status follows the start of the reply text, so it can be derived from
        // the expected reply.
        EXPECT_EQ(r.rc, c.reply.rfind("success", 0) == 0 ? 0 : 1);
        // The agent's output is collected apart from the UDP reply and may show up later, hence
        // the wait of up to 2 seconds.
        EXPECT_TRUE(agent.proc().wait_output(c.logged, 2000)) << agent.log();
    }
    EXPECT_EQ(config("wan1.dynamicMTU"), "1400");
    char def[32];
    // A setting made over the agent becomes the factory default as well, so it outlives a restore.
    ASSERT_NE(cfm_get_default("wan1.dynamicMTU", def, sizeof(def)), 0);
    EXPECT_STREQ(def, "1400");
    // An unknown key is answered "success" and yet not stored.
    EXPECT_EQ(config("FOO"), "");
    EXPECT_TRUE(agent.proc().running());
}

TEST_F(AgentTest, RebootIsRecordedWithItsReasonAndTheAgentKeepsServing)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    // The log lives in the shared root and may hold reboots from earlier tests, so only the
    // increase is checked.
    int before = count_of(g_root->read("/var/log/systool.log"), " reboot by ate");
    cli_result r = station("Kelvo_mfg REBOOT");
    EXPECT_EQ(r.reply, "success");
    EXPECT_EQ(count_of(g_root->read("/var/log/systool.log"), " reboot by ate"), before + 1);
    EXPECT_TRUE(agent.proc().wait_output("rebooting ... reason: ate")) << agent.log();
    EXPECT_EQ(config("reason.reboot"), "ate");
    std::string dirty;
    // Looks at the row in the database file itself: the value alone would read the same before a
    // commit, while dirty 0 shows that it is written for good. The newline in the expected text is
    // sqlite3's.
    harness::sh("sqlite3 " + g_root->file("/cfg/cfm.db") +
                    " \"SELECT dirty FROM kv WHERE key = 'reason.reboot'\"",
                &dirty);
    EXPECT_EQ(dirty, "0\n") << "the reason is committed";
    EXPECT_EQ(station("envram after").reply, "success");
}

TEST_F(AgentTest, DefaultRestoresTheFactorySettingsAndNotesIt)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    // This stores 1492 as value and as default. The value alone is then changed to 1300, so
    // getting 1492 back shows that it came from the defaults. scratch.key has no default and must
    // disappear.
    ASSERT_EQ(station("nvram set MTU_STATIC=1492").reply, "success");
    ASSERT_EQ(__wrap_SetValue("wan1.staticMTU", "1300"), 0);
    ASSERT_EQ(__wrap_SetValue("scratch.key", "x"), 0);
    cli_result r = station("Kelvo_mfg Default");
    EXPECT_EQ(r.reply, "success");
    EXPECT_EQ(config("wan1.staticMTU"), "1492");
    EXPECT_EQ(config("scratch.key"), "");
    EXPECT_NE(g_root->read("/var/mm.txt").find("Restore\n"), std::string::npos);
    EXPECT_NE(g_root->read("/var/log/systool.log").find(" restore_reboot by ate"),
              std::string::npos);
    EXPECT_TRUE(agent.proc().wait_output("restoring and rebooting ... reason: ate"));
}

TEST_F(AgentTest, SuccessTravelsAsOneBlockWithNineZeroBytes)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    cli_result r = station("envram shape");
    EXPECT_EQ(r.reply, "success");
    // The printed text cannot show the padding, so the bytes are taken from the -v dump: 7 letters
    // and 9 zeros make one block of 16.
    EXPECT_NE(r.verbose.find("reply 16 bytes: 73 75 63 63 65 73 73 00 00 00 00 00 00 00 00 00\n"),
              std::string::npos)
        << r.verbose;
}

// ate_encrypt_and_send over a real loopback socket pair: the padding rule.
TEST_F(AgentTest, RepliesArePaddedToWholeBlocksWithoutAnExtraOne)
{
    // No agent process runs here; the function is called in the test process with the key set for
    // the suite.
    int agent_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int station_sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in station_addr = {};
    station_addr.sin_family = AF_INET;
    station_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(station_sock, reinterpret_cast<struct sockaddr *>(&station_addr),
                   sizeof(station_addr)),
              0);
    socklen_t len = sizeof(station_addr);
    // The bind asked for port 0, so the kernel chose one; it is read back here to serve as the
    // destination.
    getsockname(station_sock, reinterpret_cast<struct sockaddr *>(&station_addr), &len);

    std::string long_output(3000, 'o');
    // "success:" is 8 characters. With 8 more the text fills 16 bytes exactly and gets no extra
    // block; with 9 more it is 17 and takes 32. The 3000-character output is cut so that text and
    // final zero make 2096 bytes, 131 blocks, which leaves 2095 characters of text.
    struct {
        std::string format_arg;
        size_t datagram;
        std::string text; // the reply text; the rest of the datagram is zeros
    } cases[] = {
        {"12345678", 16, "success:12345678"},
        {"123456789", 32, "success:123456789"},
        {"", 16, "success:"},
        {long_output, 2096, "success:" + long_output.substr(0, 2095 - 8)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.size());
        ate_encrypt_and_send(agent_sock, &station_addr, "success:%s", c.format_arg.c_str());
        // Larger than the largest expected reply, so a datagram that is too long shows in n and is
        // not silently cut to fit.
        std::vector<uint8_t> buf(ATE_CIPHER_BUF_SIZE + 16, 0);
        struct pollfd pfd = {station_sock, POLLIN, 0};
        ASSERT_EQ(poll(&pfd, 1, 3000), 1);
        ssize_t n = recv(station_sock, buf.data(), buf.size(), 0);
        ASSERT_EQ(n, (ssize_t)c.datagram);
        std::vector<uint8_t> plain(c.datagram);
        AesCbcDecrypt128(buf.data(), plain.data(), c.datagram);
        std::string expect = c.text;
        // Filled up with zeros to the datagram's size, so the comparison covers the padding as
        // well as the text.
        expect.resize(c.datagram, '\0');
        EXPECT_EQ(std::string(plain.begin(), plain.end()), expect);
    }
    close(agent_sock);
    close(station_sock);
}

// A datagram of 20 bytes is two blocks, the second completed with zeros;
// the text ends at the first zero byte of the result.
TEST_F(AgentTest, TwentyByteDatagramIsServedAsTwoBlocks)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    const std::string text = "envram 123456789"; // one whole block, no terminator
    std::vector<uint8_t> first = encrypt_text(text);
    ASSERT_EQ(first.size(), 16u);

    // Choose four more bytes whose zero-completed block decrypts to a zero
    // first byte, so the command text is exactly the first block.
    aes_key_schedule ks;
    // The raw block cipher is needed here, because the CBC helper offers no way to look at one
    // block before chaining.
    aes_set_key(&ks, reinterpret_cast<const uint8_t *>(kKeyText), 128);
    std::vector<uint8_t> datagram;
    for (uint32_t x = 0; x < 100000 && datagram.empty(); x++) {
        // Four chosen bytes and twelve zeros, just what the agent makes of the last 4 bytes of a
        // 20-byte datagram.
        uint8_t block[16] = {(uint8_t)x, (uint8_t)(x >> 8), (uint8_t)(x >> 16), 1};
        uint8_t plain[16];
        aes_decrypt(&ks, block, plain);
        // In CBC the second plaintext block is the decrypted block XORed with the first cipher
        // block, so equal first bytes give the zero that ends the text. About one x in 256 fits,
        // so 100000 tries are ample.
        if ((plain[0] ^ first[0]) == 0) {
            datagram = first;
            datagram.insert(datagram.end(), block, block + 4);
        }
    }
    // Fails here if the search found nothing, before an empty datagram is sent.
    ASSERT_EQ(datagram.size(), 20u);
    RawPeer peer;
    peer.send_bytes(datagram);
    std::string reply;
    ASSERT_TRUE(peer.reply(&reply));
    EXPECT_EQ(reply, "success");
    EXPECT_TRUE(agent.proc().wait_output("recv << [envram 123456789]")) << agent.log();
}

TEST_F(AgentTest, RepeatedRequestIsEchoedAboutOnceASecond)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    // Makes the last reply an error, so that the first "success" below is a new reply and is
    // echoed.
    ASSERT_EQ(station("test").reply, "error:"); // the previous reply differs
    for (int i = 0; i < 3; i++)
        ASSERT_EQ(station("envram echo-check").reply, "success");
    // Three equal requests in quick succession leave one line for the request and one for the
    // reply.
    EXPECT_EQ(count_of(agent.log(), "recv << [envram echo-check]"), 1) << agent.log();
    EXPECT_EQ(count_of(agent.log(), "send >> [success]"), 1) << agent.log();
    // Clearly longer than the second for which repeats are held back, so the next equal request is
    // echoed again.
    usleep(2100 * 1000);
    ASSERT_EQ(station("envram echo-check").reply, "success");
    EXPECT_EQ(count_of(agent.log(), "recv << [envram echo-check]"), 2) << agent.log();
    EXPECT_EQ(count_of(agent.log(), "send >> [success]"), 2) << agent.log();
    // A different request is echoed at once.
    ASSERT_EQ(station("envram other").reply, "success");
    EXPECT_EQ(count_of(agent.log(), "recv << [envram other]"), 1);
}

TEST_F(AgentTest, PassPhrasesNeverReachTheLog)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    // The forms a pass phrase can come in: within a list joined by semicolons, after a space, in
    // quotes with a space inside, and under a key in lower case.
    const char *commands[] = {
        "nvram set WPA_PW=TopSecret1;MeshPW=TopSecret2;MTU_DHCP=1480",
        "nvram set MeshPW TopSecret3",
        "nvram set wpa_pw \"Top Secret4\"",
        "nvram set SSID=x;wpa_pw=TopSecret5",
    };
    for (const char *c : commands)
        station(c);
    ASSERT_EQ(station("envram done").reply, "success");
    std::string log = agent.log();
    EXPECT_EQ(log.find("TopSecret"), std::string::npos) << log;
    // The quoted phrase has a space in it, so the search for "TopSecret" would miss it.
    EXPECT_EQ(log.find("Top Secret"), std::string::npos) << log;
    // These two show that the requests were logged with the phrase masked; without them an empty
    // log would pass as well.
    EXPECT_NE(log.find("recv << [nvram set MeshPW ******]"), std::string::npos) << log;
    EXPECT_NE(log.find("Build-in command set [WPA_PW]=[******]"), std::string::npos) << log;
}

TEST_F(AgentTest, OverLongDatagramsAreRefused)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    RawPeer peer;
    // 2096 bytes, 131 blocks, is the longest request served. 2097 is one byte over, 2112 the next
    // whole number of blocks, and 9000 far beyond.
    struct {
        size_t length;
        std::string reply;
    } cases[] = {
        {2096, "success"},
        {2097, "error:Exceeded the maximum data length"},
        {2112, "error:Exceeded the maximum data length"},
        {9000, "error:Exceeded the maximum data length"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.length);
        // All four carry the same valid command at the front, so the length alone decides.
        peer.send_bytes(encrypt_text("envram long", c.length));
        std::string reply;
        ASSERT_TRUE(peer.reply(&reply));
        EXPECT_EQ(reply, c.reply);
    }
    EXPECT_TRUE(agent.proc().wait_output("Exceeded the maximum data length"));
    // Equal first and last positions mean that the line occurs no more than once.
    EXPECT_EQ(agent.log().find("recv << [envram long]"), agent.log().rfind("recv << [envram long]"))
        << "only the datagram that fits is served";
}

TEST_F(AgentTest, SurvivesRandomEmptyAndTruncatedDatagrams)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    RawPeer peer;
    // A fixed seed makes the random bytes repeatable, so a failure can be run again.
    std::mt19937 rng(7329);
    std::vector<std::vector<uint8_t>> datagrams;
    datagrams.push_back({}); // empty
    // 29 characters, so 32 bytes encrypted; the loop below cuts them to 1, 4, 7 and so on up to 31
    // bytes.
    std::vector<uint8_t> valid = encrypt_text("nvram set MTU_DHCP=1480;FOO=1");
    for (size_t cut = 1; cut < valid.size(); cut += 3) // truncated
        datagrams.emplace_back(valid.begin(), valid.begin() + cut);
    for (int i = 0; i < 200; i++) { // random, some beyond the limit
        // Lengths from 0 to 2299, so some exceed the 2096 bytes the agent accepts.
        std::vector<uint8_t> d(rng() % 2300);
        for (uint8_t &b : d)
            b = (uint8_t)rng();
        datagrams.push_back(d);
    }
    // These are encrypted properly, so they get past the cipher and reach the splitting into
    // words. Up to 39 words of one repeated letter are each followed by a space or, one time in
    // three, a double quote, which leaves quotes unmatched.
    for (int i = 0; i < 50; i++) { // plaintext texts of random words
        std::string text;
        for (int w = 0, n = (int)(rng() % 40); w < n; w++)
            text += std::string(1 + rng() % 5, (char)('a' + rng() % 26)) + (rng() % 3 ? " " : "\"");
        datagrams.push_back(encrypt_text(text));
    }
    int answered = 0;
    for (const auto &d : datagrams) {
        peer.send_bytes(d);
        std::string reply;
        // Each datagram is answered before the next is sent, so a reply cannot be credited to
        // another one. A missing reply costs the 3 seconds of the poll.
        if (peer.reply(&reply) && (reply.rfind("success", 0) == 0 || reply.rfind("error:", 0) == 0))
            answered++;
    }
    // Even empty and undecipherable datagrams must get an answer, "success" or "error:".
    EXPECT_EQ(answered, (int)datagrams.size());
    EXPECT_TRUE(agent.proc().running());
    EXPECT_EQ(station("envram still-here").reply, "success");
}

TEST_F(AgentTest, StartUpStepsComeInOrder)
{
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    std::string log = agent.log();
    // The two init_platform messages belong to a normal start on the scratch root: the agent
    // reports them and goes on to serve.
    const char *steps[] = {"ate start", "init_platform fail!", "init platform error",
                           "ATE start loop."};
    size_t at = 0;
    for (const char *step : steps) {
        // Each search begins where the previous step was found, so a step logged too early is not
        // accepted.
        size_t found = log.find(step, at);
        ASSERT_NE(found, std::string::npos) << step << " in\n" << log;
        at = found;
    }
    EXPECT_EQ(g_root->read("/var/ate.pid"), std::to_string(agent.proc().pid()));
    // The agent's own line format: colour, tag, four-digit line, function.
    EXPECT_NE(log.find("\033[1;40;36m[ATE] "), std::string::npos);
    EXPECT_NE(log.find(" ate_main            : ATE start loop.\n\033[0m"), std::string::npos)
        << log;
}

// --help and --version are answered, and anything else refused, before a
// file is opened or the port served: in a root of its own, nothing appears.
TEST(AgentArgs, AreAnsweredBeforeAnythingIsTouched)
{
    struct {
        std::vector<std::string> args;
        int exit;
        std::string out, err;
    } cases[] = {
        {{"--help"}, 0, "usage: ate [--help | --version]\n", ""},
        {{"--version"}, 0, "ate ", ""},
        {{"-d"}, 2, "", "usage: ate [--help | --version]\n"},
    };
    for (auto &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // A fresh root for each row, apart from the suite's, so that nothing an agent left there
        // can hide a new file.
        harness::TempRoot root(false);
        auto tree = [&] {
            // Lists names only, sorted so that two listings compare; the test sees files that
            // appear or vanish, not changed contents. Names beginning with "proc-" are left out.
            std::string out;
            harness::sh("cd '" + root.path() + "' && find . -mindepth 1 ! -name 'proc-*' | sort",
                        &out);
            return out;
        };
        std::string before = tree();
        std::vector<std::string> argv = {harness::bin("ate")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        harness::Process ate(argv, root.path());
        EXPECT_EQ(ate.wait(5000), c.exit);
        // Only the beginning has to match, so "--version" can print whatever version follows "ate
        // ".
        EXPECT_EQ(ate.out().rfind(c.out, 0), 0u) << ate.out();
        EXPECT_NE(ate.err().find(c.err), std::string::npos) << ate.err();
        EXPECT_EQ(tree(), before);
    }
}

TEST_F(AgentTest, SecondAgentIsRefusedAndTheFirstKeepsServing)
{
    Agent first;
    // The first agent must be serving before the second starts, otherwise either of them could be
    // the one refused.
    ASSERT_TRUE(first.serving()) << first.log();
    Agent second;
    EXPECT_EQ(second.proc().wait(5000), ATE_EXIT_ALREADY_RUNNING);
    EXPECT_NE(second.log().find("ignore reset msg, because ate is running already."),
              std::string::npos)
        << second.log();
    EXPECT_EQ(second.log().find("ate start"), std::string::npos);
    // The second agent must leave before it writes the pid file, or the file would name a process
    // that is gone.
    EXPECT_EQ(g_root->read("/var/ate.pid"), std::to_string(first.proc().pid()));
    EXPECT_EQ(station("envram first").reply, "success");
}

TEST_F(AgentTest, StartFailsWithoutAUsableAddress)
{
    struct {
        const char *lan_ip;
        const char *logged;
    } cases[] = {
        {"", "Failed(99) to bind socket, "},
        {"192.168.300.1", "Failed(99) to bind socket, "},
        {"not an address", "Failed(99) to bind socket, "},
        {"127.0.0.1; reboot", "Failed(99) to bind socket, "},
        {"10.77.77.77", "Failed(99) to bind socket, "}, // not an address of this host
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.lan_ip);
        // Set before the agent is created, which reads it at start.
        ASSERT_EQ(__wrap_SetValue("lan.ip", c.lan_ip), 0);
        Agent agent;
        EXPECT_EQ(agent.proc().wait(5000), ATE_EXIT_START_FAILED);
        EXPECT_NE(agent.log().find(c.logged), std::string::npos) << agent.log();
        EXPECT_EQ(agent.log().find("ATE start loop."), std::string::npos);
    }
}

TEST_F(AgentTest, StartIsRefusedWithoutAUsableMessageKey)
{
    // Mode 0 stands for no file at all. "too-short" has 9 characters, neither 16 nor 32 digits,
    // and the last row has the right key in a file that others can read.
    struct {
        std::string content;
        mode_t mode;
        const char *logged;
    } cases[] = {
        {"", 0, "key file missing"},
        {"too-short", 0600, "key must be 16 bytes or 32 hexadecimal digits"},
        {kKeyText, 0644, "key file must be a regular file of this user with mode 0600"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.logged);
        if (c.mode == 0)
            unlink(g_root->file(kKeyFile).c_str());
        else
            write_key(c.content, c.mode);
        Agent agent;
        EXPECT_EQ(agent.proc().wait(5000), ATE_EXIT_START_FAILED);
        EXPECT_NE(agent.log().find(c.logged), std::string::npos) << agent.log();
        // The key is checked before the first start-up line, so a refused agent never logs "ate
        // start".
        EXPECT_EQ(agent.log().find("ate start"), std::string::npos);
    }
}

TEST_F(AgentTest, KeyInHexServesTheSameStations)
{
    // The 32 hexadecimal digits of kKeyText, 41 54 45 being "ATE"; the line end after them is
    // accepted.
    write_key("4154452d746573742d6b65792d303136\n");
    Agent agent;
    ASSERT_TRUE(agent.serving()) << agent.log();
    EXPECT_EQ(station("envram hex").reply, "success");
    // Here the client gets the key as an argument, while in the line above it read the file, so
    // both ways of giving hexadecimal digits are covered.
    EXPECT_EQ(station("envram hex", "-K 4154452d746573742d6b65792d303136").reply, "success");
    // A station with another key gets garbage through: an "error:" it can read
    // only with its own key, so it sees no valid reply text.
    cli_result wrong = station("envram hex", "-K 00000000000000000000000000000000");
    EXPECT_NE(wrong.rc, 0);
}

TEST_F(AgentTest, StationClientReportsNoAnswer)
{
    // No agent is started in this test, so the client has nobody to hear from.
    cli_result r = station("envram nobody");
    EXPECT_EQ(r.rc, 2);
    EXPECT_NE(r.verbose.find("no reply"), std::string::npos) << r.verbose;
    // The status is 3 and not 2, so the bad key is reported as such although no agent would have
    // answered either.
    EXPECT_EQ(station("envram x", "-K nothex").rc, 3);
}
