// quorrin-host out of descriptors: more connections than its limit allows
// wait, the accept worker pauses instead of trying again at once and leaves
// a few descriptors to the rest of the host, and a real member joins as
// soon as descriptors are free again.

#include "support/e2e_support.h"
#include "support/net_support.h"

#include <QtTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

using namespace quorrin;
using namespace quorrin::test;

namespace {

// Starts connecting from the loopback address `source` to 127.0.0.1:port
// without waiting for the host to accept; -1 on failure.
int connect_from(const char* source, std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    sockaddr_in from {};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source, &from.sin_addr);
    sockaddr_in to {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
        || (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// CPU seconds (user and system) the process has used so far, or -1.
double cpu_seconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // The fields after the command name, which is in parentheses.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(ticks > 0 ? ticks : 100);
}

constexpr int DESCRIPTOR_LIMIT = 40;

// Descriptors below the limit the host has open, or -1. Those above it
// (inherited from the test runner) leave the host's own no fewer.
int open_descriptors(qint64 pid)
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    if (!fds.exists())
        return -1;
    int open = 0;
    for (const QString& name : fds.entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot))
        open += name.toInt() < DESCRIPTOR_LIMIT ? 1 : 0;
    return open;
}

} // namespace

class TestHostDescriptors : public QObject {
    Q_OBJECT
private slots:
    void accept_pauses_without_descriptors();
};

void TestHostDescriptors::accept_pauses_without_descriptors()
{
    const QString bin = qEnvironmentVariable("QUORRIN_BIN_DIR") + QStringLiteral("/quorrin-host");
    QVERIFY2(QFile::exists(bin), qPrintable(bin));
    if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
        QSKIP("prlimit is not installed");
    QTemporaryDir dir;
    QProcess host;
    host.setProcessChannelMode(QProcess::MergedChannels);
    // prlimit sets the limit and then becomes the host itself.
    host.start(QStringLiteral("prlimit"), {QStringLiteral("--nofile=%1:%1").arg(DESCRIPTOR_LIMIT), QStringLiteral("--"), bin,
                                           QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--db"),
                                           dir.filePath(QStringLiteral("chatlog_host.db"))});
    QVERIFY(host.waitForStarted(10000));
    const std::uint16_t port = host_listening_port(host);
    QVERIFY(port != 0);
    auto end_host = qScopeGuard([&host] {
        host.kill();
        host.waitForFinished(5000);
    });

    // Sixty connections that send nothing, from four addresses so that the
    // host admits them all as not joined yet: more than its descriptors.
    std::vector<int> idle;
    const auto close_idle = [&idle] {
        for (const int fd : idle)
            ::close(fd);
        idle.clear();
    };
    auto idle_closed = qScopeGuard(close_idle);
    for (int i = 0; i < 60; ++i) {
        const std::string source = "127.0.0." + std::to_string(2 + i % 4);
        const int fd = connect_from(source.c_str(), port);
        QVERIFY(fd >= 0);
        idle.push_back(fd);
    }

    // Meanwhile the accept worker keeps meeting the limit: it must wait
    // between attempts, not spin.
    QTest::qWait(500);
    const double cpu_before = cpu_seconds(host.processId());
    QElapsedTimer wall;
    wall.start();
    QTest::qWait(3000);
    const double cpu_used = cpu_seconds(host.processId()) - cpu_before;
    const double wall_seconds = double(wall.elapsed()) / 1000;
    QVERIFY(cpu_before >= 0);
    qInfo("host CPU %.2f s in %.2f s", cpu_used, wall_seconds);
    QVERIFY2(cpu_used < 0.3 * wall_seconds, qPrintable(QStringLiteral("%1 s of CPU").arg(cpu_used)));
    // The connections did not take the last descriptors: the chat log, the
    // group record (and a sanitizer's own checks) still find some. The
    // fewest of a few looks, as the accept worker's check itself opens a
    // few for a moment.
    int fewest_open = DESCRIPTOR_LIMIT;
    for (int i = 0; i < 3; ++i) {
        const int open = open_descriptors(host.processId());
        QVERIFY(open > 0);
        fewest_open = std::min(fewest_open, open);
        QTest::qWait(100);
    }
    QVERIFY2(fewest_open <= DESCRIPTOR_LIMIT - 8, qPrintable(QStringLiteral("%1 open").arg(fewest_open)));

    // With descriptors free again a real member joins. Until the host has
    // seen every idle connection go it may still be short and close the
    // member at once, which then tries again as the program does.
    close_idle();
    bool joined = false;
    QElapsedTimer since_free;
    since_free.start();
    while (!joined && since_free.elapsed() < 20000) {
        RawFrameConn member;
        joined = member.connect_to(port) && member.send_msg(Json {{"type", "join"}, {"nickname", "m"}})
            && member.read_type("joined");
        if (!joined)
            QTest::qWait(200);
    }
    QVERIFY2(joined, host.readAll().constData());
    QVERIFY(host.state() == QProcess::Running);
}

QTEST_GUILESS_MAIN(TestHostDescriptors)
#include "tst_host_descriptors.moc"
