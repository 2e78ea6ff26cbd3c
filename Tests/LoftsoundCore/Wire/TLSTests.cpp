// TLS on loopback against the real command-line clients, with a throwaway CA and leaf made by the
// openssl tool for each run.
#include "LoopbackPeer.h"

#include "LoftsoundCore/Wire/HTTPRequest.h"
#include "LoftsoundCore/Wire/HTTPResponse.h"
#include "LoftsoundCore/Wire/TLSContext.h"
#include "LoftsoundCore/Wire/WSCodec.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

// POSIX leaves this declaration to the program. The run helper passes it to posix_spawnp, so the
// tools inherit the environment of the test.
extern char** environ;

using namespace loftsound;
using namespace loftsound::test;
namespace fs = std::filesystem;

namespace {

// Runs a program (no shell) with stdin/stdout/stderr redirected to files; its exit status, or -1
// when it had to be killed after the deadline.
int run(const std::vector<std::string>& args, const fs::path& in = "/dev/null",
        const fs::path& out = "/dev/null", const fs::path& err = "/dev/null") {
    // The child applies these actions before the program starts. O_TRUNC matters because output
    // names are reused between runs, and old text must not show up in a later message.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> argv;
    // The pointers borrow from args, which outlives the spawn call. The const_cast is there
    // because the argv type lacks const, not because the strings are changed.
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // Searches PATH for the program and returns an error number instead of setting errno. A
    // program that could not be started gives -2, apart from the -1 of a killed one.
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -2;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    // With WNOHANG the call returns 0 while the child still runs, so the loop can check the
    // deadline every 5 ms. A blocking wait would hang the suite along with a stuck client.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // SIGKILL cannot be ignored, so this blocking wait ends soon; it reaps the child,
            // which would otherwise stay behind as a zombie.
            waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(5ms);
    }
    // A child ended by a signal has no exit status and gives -1 as well.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened reads as an empty string, so a missing output file shows up as a
// failed comparison in the caller.
std::string readFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const fs::path& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, so the file is
    // complete before a child process opens it.
    std::ofstream(path, std::ios::binary) << text;
}

// A throwaway certificate authority and a leaf for 127.0.0.1 / localhost.
class Identity : public ::testing::Test {
protected:
    // Runs once for the whole suite, so the tests share one set of keys and certificates.
    static void SetUpTestSuite() {
        // mkdtemp replaces the X characters in place, which is why this is a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/loftsound-tls-XXXXXX";
        dir = mkdtemp(pattern);
        const auto p = [](const char* name) { return (dir / name).string(); };
        writeFile(dir / "leaf.ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n");
        // The order matters: the CA key signs the leaf request, and both bundles pack the signed
        // leaf. The two bundles differ in that leaf.p12 also carries the CA, while legacy.p12 is
        // written with the older algorithms that -legacy selects.
        const std::vector<std::vector<std::string>> steps = {
            {"openssl",
             "req",
             "-x509",
             "-newkey",
             "ec",
             "-pkeyopt",
             "ec_paramgen_curve:prime256v1",
             "-nodes",
             "-keyout",
             p("ca.key"),
             "-out",
             p("ca.pem"),
             "-days",
             "2",
             "-subj",
             "/CN=Loftsound Test CA",
             "-addext",
             "basicConstraints=critical,CA:TRUE",
             "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"},
            {"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", p("leaf.key"), "-out", p("leaf.csr"), "-subj", "/CN=localhost"},
            {"openssl", "x509", "-req", "-in", p("leaf.csr"), "-CA", p("ca.pem"), "-CAkey", p("ca.key"),
             "-CAcreateserial", "-out", p("leaf.pem"), "-days", "2", "-extfile", p("leaf.ext")},
            {"openssl", "pkcs12", "-export", "-inkey", p("leaf.key"), "-in", p("leaf.pem"), "-certfile",
             p("ca.pem"), "-out", p("leaf.p12"), "-passout", "pass:s3cret"},
            {"openssl", "pkcs12", "-export", "-legacy", "-inkey", p("leaf.key"), "-in", p("leaf.pem"), "-out",
             p("legacy.p12"), "-passout", "pass:s3cret"},
        };
        // Stops at the first failing step, since later steps read the files of earlier ones. The
        // error file is truncated for each step, so the message holds the output of the step that
        // failed.
        for (const auto& step : steps)
            ASSERT_EQ(run(step, "/dev/null", "/dev/null", dir / "openssl.err"), 0)
                << step[1] << ": " << readFile(dir / "openssl.err");
    }
    static void TearDownTestSuite() { fs::remove_all(dir); }
    // Static because the suite-wide setup and teardown have no test object to work on.
    static fs::path dir;
};
fs::path Identity::dir;

// Answers every request with one small HTML page and closes.
struct TinyHTTPSServer {
    std::shared_ptr<SerialQueue> network = std::make_shared<SerialQueue>("loftsound.net");
    std::shared_ptr<SerialQueue> queue = std::make_shared<SerialQueue>("loftsound.server");
    std::shared_ptr<Listener> listener;
    // Shared rather than a plain member: the handlers copy the pointer and do not capture the
    // server, so a late callback still finds a live counter.
    std::shared_ptr<std::atomic<int>> served = std::make_shared<std::atomic<int>>(0);

    explicit TinyHTTPSServer(std::shared_ptr<TLSContext> tls) {
        ListenerOptions options;
        options.tls = std::move(tls);
        listener = Listener::start(
            options, network, queue,
            [served = served](std::shared_ptr<Connection> connection) { serve(connection, served); });
    }
    // The listener is cancelled and dropped before the network queue it was started on is handed
    // over.
    ~TinyHTTPSServer() {
        listener->cancel();
        listener.reset();
        LoopbackServer::releaseNetwork(std::move(network));
    }

    static void serve(const std::shared_ptr<Connection>& connection,
                      std::shared_ptr<std::atomic<int>> served) {
        // The receive callback can run several times for one request, so the bytes gathered so far
        // and the scan position live outside it, one pair per connection.
        auto inbound = std::make_shared<std::vector<uint8_t>>();
        auto scanned = std::make_shared<size_t>(0);
        // A strong pointer captured in a callback that the connection itself holds would keep the
        // connection alive through a cycle.
        std::weak_ptr<Connection> weak = connection;
        connection->start([weak, inbound, scanned, served](Connection::Received&& received) {
            auto connection = weak.lock();
            if (!connection) return;
            inbound->insert(inbound->end(), received.bytes.begin(), received.bytes.end());
            const auto result = HTTPRequest::take(*inbound, *scanned);
            // The end of the stream is checked before a finished request, so a client that closes
            // its sending side together with its request gets no answer. Clients here have to keep
            // the connection open until the reply is in.
            if (received.isComplete || received.error || result.status == HTTPReadResult::Status::drop) {
                connection->cancel();
                return;
            }
            // The request is still incomplete; what has arrived stays in inbound for the next
            // call.
            if (result.status != HTTPReadResult::Status::request) return;
            // Leaves before the counter, so served counts pages and not frame runs.
            if (result.request->path == "/frames") {
                sendFrames(connection);
                return;
            }
            const std::string page = "hello over TLS at " + result.request->path;
            HTTPResponse::Options options;
            options.contentType = "text/html; charset=utf-8";
            options.isTLS = connection->isTLS();
            // Counted before the reply is sent, so a test that has seen its client finish with the
            // page reads the new value without waiting.
            ++*served;
            // The completion holds a strong pointer, which keeps the connection alive until the
            // reply has gone out.
            HTTPResponse::sendAndClose(
                connection, HTTPResponse::build(std::vector<uint8_t>(page.begin(), page.end()), options),
                [connection] { connection->cancel(); });
        });
    }
    uint16_t port() const { return listener->port(); }

    static constexpr int producers = 4;
    static constexpr int framesEach = 400;
    // Sizes run from 8, room for the two numbers at the front, to 20007. For p = 1 and i = 2 the
    // sum is 15838 + 104729 = 120567, the remainder 567 and the size 575. The reading test calls
    // this again to know what to expect.
    static size_t frameSize(int p, int i) { return 8 + size_t((i * 7919 + p * 104729) % 20000); }

    // Frames from several threads at once through one TLS connection, then close.
    static void sendFrames(const std::shared_ptr<Connection>& connection) {
        // Counts send completions, 4 * 400 = 1600 in all, not frames handed over, so the
        // connection is not closed while sends are pending.
        auto left = std::make_shared<std::atomic<int>>(producers * framesEach);
        for (int p = 0; p < producers; ++p) {
            std::thread([connection, left, p] {
                for (int i = 0; i < framesEach; ++i) {
                    std::vector<uint8_t> payload(frameSize(p, i));
                    // Producer and index go in as native ints; the test reads them back on the
                    // same machine, so byte order does not matter.
                    std::memcpy(payload.data(), &p, 4);
                    std::memcpy(payload.data() + 4, &i, 4);
                    // The filler depends on producer, index and position, so bytes from another
                    // frame or a shifted position show up. For p = 1, i = 2 the byte at k = 8 is
                    // 11.
                    for (size_t k = 8; k < payload.size(); ++k)
                        payload[k] = uint8_t(p + i + k);
                    connection->send(std::make_shared<const std::vector<uint8_t>>(
                                         WSCodec::encode(WebSocketOpcode::binary, payload)),
                                     [connection, left](const std::error_code&) {
                                         // The atomic decrement lets exactly one completion see
                                         // zero, whichever thread runs it. Failed sends count down
                                         // too, so an error cannot leave the client waiting for a
                                         // close.
                                         if (--*left == 0) connection->cancel();
                                     });
                }
            }).detach();
        }
    }
};

std::string pem(const char* name, const fs::path& dir) {
    return readFile(dir / name);
}

} // namespace

TEST_F(Identity, CurlAndSClientCompleteARequestOverTLS) {
    // The leaf comes first, as the private key has to match the first certificate; the CA follows
    // as the rest of the chain.
    auto tls = TLSContext::fromPEM(pem("leaf.pem", dir) + pem("ca.pem", dir), pem("leaf.key", dir));
    TinyHTTPSServer https(tls);
    const std::string url = "https://127.0.0.1:" + std::to_string(https.port()) + "/hello";

    // The limit of 30 seconds lies below the 60 of the run helper, so curl can report its own
    // timeout before it would be killed.
    ASSERT_EQ(run({"curl", "-sS", "--max-time", "30", "--cacert", (dir / "ca.pem").string(), "-D",
                   (dir / "headers.txt").string(), "-o", (dir / "body.txt").string(), url},
                  "/dev/null", "/dev/null", dir / "curl.err"),
              0)
        << readFile(dir / "curl.err");
    EXPECT_EQ(readFile(dir / "body.txt"), "hello over TLS at /hello");
    const auto headers = readFile(dir / "headers.txt");
    // 34560000 seconds are 400 days.
    EXPECT_NE(headers.find("Set-Cookie: loftsound_tls=1; Max-Age=34560000; Path=/; SameSite=Lax"),
              std::string::npos)
        << headers;

    writeFile(dir / "request.txt", "GET /from-s_client HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // Without -verify_return_error s_client would carry on after a failed verification. With
    // -quiet it keeps the connection open at the end of its input file, which the server needs to
    // answer, and prints no session details ahead of the reply.
    ASSERT_EQ(run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(https.port()), "-CAfile",
                   (dir / "ca.pem").string(), "-verify_return_error", "-verify_ip", "127.0.0.1", "-quiet"},
                  dir / "request.txt", dir / "s_client.out", dir / "s_client.err"),
              0)
        << readFile(dir / "s_client.err");
    const auto answer = readFile(dir / "s_client.out");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_NE(answer.find("hello over TLS at /from-s_client"), std::string::npos) << answer;
    EXPECT_EQ(https.served->load(), 2);

    // A client that does not trust the CA fails the handshake and gets no answer.
    EXPECT_NE(run({"curl", "-sS", "--max-time", "30", url}), 0);
    // The count is unchanged, so no request got through from the client that refused the
    // certificate.
    EXPECT_EQ(https.served->load(), 2);
}

TEST_F(Identity, PKCS12IdentitiesWithTheirPassphrase) {
    for (const char* file : {"leaf.p12", "legacy.p12"}) {
        auto tls = TLSContext::fromPKCS12File((dir / file).string(), "s3cret");
        TinyHTTPSServer https(tls);
        const std::string url = "https://localhost:" + std::to_string(https.port()) + "/p12";
        // EXPECT and not ASSERT, so the second bundle is tried even when the first one fails.
        EXPECT_EQ(run({"curl", "-sS", "--max-time", "30", "--cacert", (dir / "ca.pem").string(), "-o",
                       (dir / "p12.txt").string(), url},
                      "/dev/null", "/dev/null", dir / "curl.err"),
                  0)
            << file << ": " << readFile(dir / "curl.err");
        EXPECT_EQ(readFile(dir / "p12.txt"), "hello over TLS at /p12") << file;
    }
    EXPECT_THROW(TLSContext::fromPKCS12File((dir / "leaf.p12").string(), "wrong"), TLSError);
    EXPECT_THROW(TLSContext::fromPKCS12File((dir / "missing.p12").string(), "s3cret"), TLSError);
    // Certificate and key are both well formed here; the mismatch between them is the one thing
    // that can be refused.
    EXPECT_THROW(TLSContext::fromPEM(pem("ca.pem", dir), pem("leaf.key", dir)), TLSError)
        << "key of another certificate";
    EXPECT_THROW(TLSContext::fromPEM("not a certificate", pem("leaf.key", dir)), TLSError);
}

TEST_F(Identity, FramesFromSeveralThreadsArriveWholeOverTLS) {
    // The leaf goes out without the CA, which is enough because the client has the CA in its own
    // file.
    auto tls = TLSContext::fromPEM(pem("leaf.pem", dir), pem("leaf.key", dir));
    TinyHTTPSServer https(tls);
    writeFile(dir / "frames.txt", "GET /frames HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    // s_client ends when the server closes after the last send, so the output file then holds the
    // whole run of frames.
    ASSERT_EQ(run({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(https.port()), "-CAfile",
                   (dir / "ca.pem").string(), "-verify_return_error", "-quiet"},
                  dir / "frames.txt", dir / "frames.out", dir / "frames.err"),
              0)
        << readFile(dir / "frames.err");
    const auto bytes = readFile(dir / "frames.out");
    std::vector<uint8_t> buffer(bytes.begin(), bytes.end());
    // Next index expected from each producer. Threads may interleave in any order, but the frames
    // of one producer must arrive in the order it sent them.
    std::vector<int> next(TinyHTTPSServer::producers, 0);
    int frames = 0;
    // Each call takes one frame off the front of the buffer; the loop ends when no whole frame is
    // left.
    while (auto frame = WSCodec::decode(buffer)) {
        int p = -1, i = -1;
        std::memcpy(&p, frame->payload.data(), 4);
        std::memcpy(&i, frame->payload.data() + 4, 4);
        // The range of p is tested first because it indexes next. A lost, repeated or reordered
        // frame fails the last comparison.
        ASSERT_TRUE(p >= 0 && p < TinyHTTPSServer::producers && i == next[size_t(p)]) << "frame " << frames;
        ASSERT_EQ(frame->payload.size(), TinyHTTPSServer::frameSize(p, i));
        for (size_t k = 8; k < frame->payload.size(); ++k)
            ASSERT_EQ(frame->payload[k], uint8_t(p + i + k));
        ++next[size_t(p)];
        ++frames;
    }
    EXPECT_EQ(frames, TinyHTTPSServer::producers * TinyHTTPSServer::framesEach);
    // Leftover bytes would mean a frame cut off by the close.
    EXPECT_TRUE(buffer.empty());
}
