/*
 * Drives the test Dovecot servers from outside the client: it runs doveadm as a child process,
 * speaks LMTP over a unix socket and edits the shared passwd-file. The server facts come from a
 * state file, which requireDovecot reads once and keeps for the process. Helpers that need a
 * command to succeed go through doveadm(), which throws on a nonzero exit; those for which failure
 * is an answer call run() themselves. After a change to the passwd-file, the code asks the servers
 * with "auth test" until they act on it, because they pick up the file in their own time.
 */
#include "dovecot.h"

#include "support.h"
#include "wait.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace quillmar::test {
namespace {

struct CommandResult {
    // The exit code of the child: 127 when execvp could not start the program, -1 when a signal
    // ended it.
    int status = -1;
    std::string output;  // stdout and stderr together
};

// Runs argv with input on standard input; no shell, so nothing needs quoting.
CommandResult run(const std::vector<std::string>& argv, const std::string& input = "") {
    // Input goes through a temporary file instead of a second pipe, so the parent never has to
    // feed the child while it drains its output. The name is removed at once; the open descriptor
    // keeps the data until both processes have closed it.
    char inName[] = "/tmp/qm-doveadm-in.XXXXXX";
    int in = ::mkstemp(inName);
    if (in < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(inName);
    // The write leaves the file offset at the end, and the child shares that offset. Without the
    // rewind below it would read end of file straight away.
    if (::write(in, input.data(), input.size()) != static_cast<ssize_t>(input.size())) {
        ::close(in);
        throw std::runtime_error("write of command input failed");
    }
    ::lseek(in, 0, SEEK_SET);
    int out[2];
    if (::pipe(out) != 0) {
        ::close(in);
        throw std::runtime_error("pipe failed");
    }
    // Built before the fork: the child of a process whose other threads may
    // hold the allocator's lock must not allocate before exec.
    std::vector<char*> args;
    // The pointers borrow from argv, which outlives the exec. The cast is there only because
    // execvp takes non-const char pointers.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(in, 0);
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        ::close(in);
        ::close(out[0]);
        ::close(out[1]);
        ::execvp(args[0], args.data());
        // Reached only when execvp failed. _exit skips the exit handlers and the flush of stdio
        // buffers copied from the parent, which would otherwise run a second time in the child.
        _exit(127);
    }
    ::close(in);
    ::close(out[1]);
    // The parent's copy of the write end is closed by now, or the loop below would never see end
    // of file. Output is drained before waitpid because a child that fills the pipe blocks and
    // would never exit.
    CommandResult r;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// Puts "doveadm -c conf" in front of args, so args may begin with a global option such as -f or
// with the subcommand. The exception carries the whole command line and its output, and callers
// can use the result without looking at the status.
CommandResult doveadm(const std::string& conf, std::vector<std::string> args, const std::string& input = "") {
    std::vector<std::string> argv = {"doveadm", "-c", conf};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run(argv, input);
    if (r.status != 0) {
        std::string line;
        for (const auto& a : argv) line += a + " ";
        throw std::runtime_error(line + "failed: " + r.output);
    }
    return r;
}

// Splits at line feeds and drops one carriage return before each. Empty lines are kept and a last
// line without a line feed counts too: "a\r\n\nb" gives "a", "" and "b".
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// A small LMTP conversation on a unix socket.
class Lmtp {
public:
    // Connects and consumes the 220 greeting, so the first command can be sent as soon as the
    // object exists.
    explicit Lmtp(const std::string& path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path needs room for its terminating zero: with the 108 bytes of sun_path on Linux,
        // 107 characters still fit.
        if (fd_ < 0 || path.size() >= sizeof addr.sun_path) throw std::runtime_error("lmtp: bad socket " + path);
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            throw std::runtime_error("lmtp: connect " + path + ": " + std::strerror(errno));
        expect("220");
    }
    ~Lmtp() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Loops because a stream socket may take only part of the data. MSG_NOSIGNAL turns a closed
    // peer into an error here; otherwise SIGPIPE would end the whole test process.
    void send(const std::string& data) {
        size_t done = 0;
        while (done < data.size()) {
            ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL);
            if (n <= 0) throw std::runtime_error("lmtp: send failed");
            done += static_cast<size_t>(n);
        }
    }
    // Reads one reply (all its lines) and checks its code.
    void expect(const std::string& code) {
        // In a reply of several lines all but the last have a hyphen after the code:
        // "250-PIPELINING" continues the loop, "250 OK" ends it. Lines under four characters are
        // refused first, so line[3] can be read.
        for (;;) {
            std::string line = readLine();
            if (line.size() < 4 || line.compare(0, 3, code) != 0)
                throw std::runtime_error("lmtp: expected " + code + ", got: " + line);
            if (line[3] == ' ') return;
        }
    }

private:
    // Returns one line without its CRLF. One recv may bring half a line or several, so whatever
    // follows the line stays in buf_ for the next call.
    std::string readLine() {
        for (;;) {
            size_t eol = buf_.find("\r\n");
            if (eol != std::string::npos) {
                std::string line = buf_.substr(0, eol);
                buf_.erase(0, eol + 2);
                return line;
            }
            char tmp[1024];
            ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
            if (n <= 0) throw std::runtime_error("lmtp: connection closed");
            buf_.append(tmp, static_cast<size_t>(n));
        }
    }
    int fd_ = -1;
    std::string buf_;
};

// Turns lone line feeds into CRLF, makes sure the text ends with one, then doubles a dot at the
// start of a line, so that a line holding just "." cannot end DATA early. "a\n.b" becomes
// "a\r\n..b\r\n"; an empty message becomes a single CRLF.
std::string dotStuffed(const std::string& message) {
    std::string out;
    std::string norm;
    for (size_t i = 0; i < message.size(); ++i) {
        if (message[i] == '\n' && (i == 0 || message[i - 1] != '\r')) norm += '\r';
        norm += message[i];
    }
    if (norm.size() < 2 || norm.compare(norm.size() - 2, 2, "\r\n") != 0) norm += "\r\n";
    size_t start = 0;
    while (start < norm.size()) {
        // Always found: norm ends with CRLF, and start is either zero or just past an earlier
        // CRLF.
        size_t eol = norm.find("\r\n", start);
        std::string line = norm.substr(start, eol - start);
        if (!line.empty() && line[0] == '.') out += '.';
        out += line + "\r\n";
        start = eol + 2;
    }
    return out;
}

}  // namespace

std::optional<DovecotEnv> dovecotEnv() {
    auto state = readStateFile("dovecot.env");
    if (!state) return std::nullopt;
    // Looking up a key the file lacks yields an empty string, which atoi turns into port 0. Only
    // the main port is checked at the end, so any other field may be empty or zero in a returned
    // value.
    auto& kv = *state;
    DovecotEnv env;
    env.host = kv["DOVECOT_HOST"];
    env.port = std::atoi(kv["DOVECOT_PORT"].c_str());
    env.tlsPort = std::atoi(kv["DOVECOT_TLS_PORT"].c_str());
    env.nomovePort = std::atoi(kv["DOVECOT_NOMOVE_PORT"].c_str());
    env.caFile = kv["DOVECOT_CA_FILE"];
    env.conf = kv["DOVECOT_CONF"];
    env.nomoveConf = kv["DOVECOT_NOMOVE_CONF"];
    env.noidlePort = std::atoi(kv["DOVECOT_NOIDLE_PORT"].c_str());
    env.noidleConf = kv["DOVECOT_NOIDLE_CONF"];
    env.restartPort = std::atoi(kv["DOVECOT_RESTART_PORT"].c_str());
    env.restartConf = kv["DOVECOT_RESTART_CONF"];
    env.barePort = std::atoi(kv["DOVECOT_BARE_PORT"].c_str());
    env.bareConf = kv["DOVECOT_BARE_CONF"];
    env.lmtpSocket = kv["DOVECOT_LMTP_SOCKET"];
    env.usersFile = kv["DOVECOT_USERS_FILE"];
    env.freshDomain = kv["DOVECOT_FRESH_DOMAIN"];
    env.freshPassword = kv["DOVECOT_FRESH_PASSWORD"];
    std::istringstream users(kv["DOVECOT_USERS"]);
    std::string pair;
    // Pairs are separated by white space and split at the first colon, so a password may itself
    // hold colons. Words without a colon are skipped.
    while (users >> pair) {
        auto colon = pair.find(':');
        if (colon != std::string::npos) env.users.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
    }
    if (env.port == 0) return std::nullopt;
    return env;
}

const DovecotEnv& requireDovecot() {
    // Initialised on the first call, also when the state file is missing: later calls in this
    // process then throw as well, even if the file has appeared since.
    static const std::optional<DovecotEnv> env = dovecotEnv();
    if (!env) throw std::runtime_error("the Dovecot test servers are not running (run the tests through ctest)");
    return *env;
}

DovecotUser freshDovecotUser(const std::string& prefix, const std::string& password) {
    static std::atomic<int> counter{0};
    const auto& env = requireDovecot();
    // The pid keeps parallel test processes apart; the random part guards
    // against a pid coming round again while the servers keep running.
    static const std::string process = [] {
        std::random_device rd;
        char buf[16];
        std::snprintf(buf, sizeof buf, "%05x", rd() & 0xFFFFF);
        return std::to_string(::getpid()) + "x" + buf;
    }();
    // For example "move-4711x0a3f2-1": prefix, pid, five random hex digits, and a counter that
    // separates users made within this process.
    std::string local = prefix + "-" + process + "-" + std::to_string(++counter);
    if (password.empty()) return {local + "@" + env.freshDomain, env.freshPassword};

    DovecotUser user{local + "@example.test", password};
    if (password.find_first_of(":\r\n") != std::string::npos)
        throw std::runtime_error("a passwd-file password cannot hold ':' or a line break");
    // The six colons after the password leave uid, gid, gecos, home, shell and extra fields empty.
    std::string line = user.email + ":{PLAIN}" + user.password + "::::::\n";
    // One write with O_APPEND: parallel test processes never interleave lines.
    int fd = ::open(env.usersFile.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + env.usersFile + ": " + std::strerror(errno));
    ssize_t n = ::write(fd, line.data(), line.size());
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) throw std::runtime_error("append to " + env.usersFile + " failed");
    // Each of these servers is asked in turn and gets ten seconds of its own. The check uses
    // run(), since a refused login is expected until the file has been reread.
    for (const auto* conf : {&env.conf, &env.nomoveConf, &env.bareConf}) {
        auto seen = [&] {
            return run({"doveadm", "-c", *conf, "auth", "test", user.email, user.password}).status == 0;
        };
        if (!eventually(seen, std::chrono::seconds(10)))
            throw std::runtime_error("the servers did not see the new user " + user.email);
    }
    return user;
}

std::string testMessage(const std::string& subject, const std::string& from, const std::string& to,
                        const std::string& body) {
    static std::atomic<int> counter{0};
    std::string id = std::to_string(::getpid()) + "." + std::to_string(++counter) + "@test.example";
    return "From: " + from + "\r\nTo: " + to + "\r\nSubject: " + subject +
           "\r\nDate: Tue, 05 Mar 2024 10:00:00 +0000\r\nMessage-ID: <" + id +
           ">\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

std::string doveadmCommand(const std::string& conf, const std::vector<std::string>& args) {
    return doveadm(conf, args).output;
}

// No file is named in the arguments, so doveadm save takes the message from standard input.
void doveadmSave(const std::string& conf, const std::string& user, const std::string& mailbox,
                 const std::string& message) {
    doveadm(conf, {"save", "-u", user, "-m", mailbox}, message);
}

bool StoredMessage::hasFlag(const std::string& flag) const {
    return std::find(flags.begin(), flags.end(), flag) != flags.end();
}

// Parses tab-separated rows after the heading: "7\t\\Seen \\Flagged" gives UID 7 with two flags. A
// row without a tab is taken as a UID with no flags.
std::vector<StoredMessage> doveadmFetch(const std::string& conf, const std::string& user, const std::string& mailbox) {
    auto r = doveadm(conf, {"-f", "tab", "fetch", "-u", user, "uid flags", "mailbox", mailbox, "all"});
    std::vector<StoredMessage> out;
    auto all = lines(r.output);
    for (size_t i = 1; i < all.size(); ++i) {  // the first line names the columns
        if (all[i].empty()) continue;
        auto tab = all[i].find('\t');
        StoredMessage m;
        m.uid = static_cast<uint32_t>(std::strtoul(all[i].substr(0, tab).c_str(), nullptr, 10));
        if (tab != std::string::npos) {
            std::istringstream flags(all[i].substr(tab + 1));
            std::string f;
            while (flags >> f) m.flags.push_back(f);
        }
        out.push_back(std::move(m));
    }
    std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.uid < b.uid; });
    return out;
}

std::vector<std::string> doveadmMailboxes(const std::string& conf, const std::string& user) {
    auto r = doveadm(conf, {"-f", "tab", "mailbox", "list", "-u", user});
    auto all = lines(r.output);
    std::vector<std::string> out;
    for (size_t i = 1; i < all.size(); ++i)
        if (!all[i].empty()) out.push_back(all[i]);
    return out;
}

// Messages go first, from the standard folders too, as those are kept and must end up empty.
void resetMailboxes(const std::string& conf, const std::string& user) {
    doveadm(conf, {"expunge", "-u", user, "mailbox", "*", "all"});
    // Whole names are compared, case included, so "Sent/2024" is deleted while "Sent" stays.
    static const std::vector<std::string> keep = {"INBOX", "Sent", "Drafts", "Junk", "Trash", "Archive"};
    auto boxes = doveadmMailboxes(conf, user);
    // Children before parents.
    std::sort(boxes.begin(), boxes.end(), [](auto& a, auto& b) { return a.size() > b.size(); });
    // A child's name contains its parent's and is therefore longer, which is why sorting by
    // falling length gives the right order: "A/B" goes before "A".
    for (const auto& b : boxes)
        if (std::find(keep.begin(), keep.end(), b) == keep.end()) doveadm(conf, {"mailbox", "delete", "-u", user, b});
}

namespace {
// run() returns only when every holder of the output pipe has closed it, so a server that the
// script leaves in the background must not keep the script's stdout or stderr.
void controlRestart(const std::string& command) {
    auto r = run({std::string(QM_SOURCE_DIR) + "/scripts/services/dovecot.sh", command,
                  std::string(QM_TEST_STATE) + "/dovecot"});
    if (r.status != 0) throw std::runtime_error("dovecot.sh " + command + " failed: " + r.output);
}
}  // namespace

bool kickDovecotUser(const std::string& conf, const std::string& user) {
    return run({"doveadm", "-c", conf, "kick", user}).status == 0;
}

void stopRestartDovecot() { controlRestart("stop-restart"); }
void startRestartDovecot() { controlRestart("start-restart"); }

void changeDovecotPassword(const DovecotUser& user, const std::string& newPassword) {
    const auto& env = requireDovecot();
    // Equal length is what allows the overwrite in place: no later byte moves, so lines that other
    // processes append meanwhile stay intact.
    if (newPassword.size() != user.password.size() || newPassword.find_first_of(":\r\n") != std::string::npos)
        throw std::runtime_error("the new password must be as long as the old one and fit the passwd-file");
    const std::string oldLine = user.email + ":{PLAIN}" + user.password + ":";
    std::ifstream in(env.usersFile, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The leading line feed ties the match to the start of a line, so an address that merely ends
    // with this one is not hit. The entry must therefore have a line before it.
    auto at = text.find("\n" + oldLine);
    if (at == std::string::npos) throw std::runtime_error("no passwd-file line for " + user.email);
    // Neither O_TRUNC, which would drop the other users, nor O_APPEND, with which Linux makes
    // pwrite add at the end whatever the offset.
    int fd = ::open(env.usersFile.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open " + env.usersFile + ": " + std::strerror(errno));
    // The match begins at the line feed, hence the 1. With a match at 100 and an address of 20
    // characters, the password starts at 100 + 1 + 20 + 8 = 129.
    const off_t offset = static_cast<off_t>(at + 1 + user.email.size() + std::strlen(":{PLAIN}"));
    ssize_t n = ::pwrite(fd, newPassword.data(), newPassword.size(), offset);
    ::close(fd);
    if (n != static_cast<ssize_t>(newPassword.size())) throw std::runtime_error("rewrite of the password failed");
    auto takesOld = [&](const std::string& conf) {
        return run({"doveadm", "-c", conf, "auth", "test", user.email, user.password}).status == 0;
    };
    int touches = 0;
    auto changed = [&] {
        if (!takesOld(env.conf) && !takesOld(env.nomoveConf)) return true;
        // The server rereads the file when its time or size changed since its
        // last read; an append by another test in the same second as this
        // write would hide it. A time of its own makes the change visible.
        timespec times[2];
        ::clock_gettime(CLOCK_REALTIME, &times[0]);
        // The step grows with each failed round, one second ahead, then two, so every round gives
        // the file a later time than the round before.
        times[0].tv_sec += ++touches;
        times[1] = times[0];
        ::utimensat(AT_FDCWD, env.usersFile.c_str(), times, 0);
        return false;
    };
    if (!eventually(changed, std::chrono::seconds(10)))
        throw std::runtime_error("a server still takes the old password of " + user.email);
}

// Every step waits for its reply, so a return without exception means the server accepted each
// message. If one fails, those before it have already been delivered.
void lmtpDeliver(const std::string& socket, const std::string& to, const std::vector<std::string>& messages) {
    Lmtp lmtp(socket);
    lmtp.send("LHLO quillmar.test\r\n");
    lmtp.expect("250");
    for (const auto& m : messages) {
        lmtp.send("MAIL FROM:<sender@example.test>\r\n");
        lmtp.expect("250");
        lmtp.send("RCPT TO:<" + to + ">\r\n");
        lmtp.expect("250");
        lmtp.send("DATA\r\n");
        lmtp.expect("354");
        // dotStuffed ends with CRLF, so the closing dot stands on a line of its own. LMTP answers
        // the data once per accepted recipient; with one recipient there is one reply to read.
        lmtp.send(dotStuffed(m) + ".\r\n");
        lmtp.expect("250");
    }
    lmtp.send("QUIT\r\n");
}

}  // namespace quillmar::test
