// The group server on a full disk: a message that cannot be stored is
// refused with a notice to its sender alone, nothing unstored is relayed,
// nobody loses the connection, and the next message after space is freed
// is stored. The chat log lives on a small tmpfs mounted in a mount
// namespace of this process only; without the privilege the test skips.

#include "tst_server_fixture.h"

#include <QtTest>

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>

using namespace quorrin;
using namespace quorrin::test;

class TestServerDisk : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void full_disk_refuses_only_the_message();

private:
    bool _private_mounts = false;
};

void TestServerDisk::initTestCase()
{
    // Must happen while the process has one thread: before any server.
    if (::geteuid() != 0)
        QSKIP("needs root for a private tmpfs");
    if (::unshare(CLONE_NEWNS) != 0 || ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        QSKIP("cannot make a private mount namespace here");
    _private_mounts = true;
}

void TestServerDisk::full_disk_refuses_only_the_message()
{
    if (!_private_mounts)
        QSKIP("no private mount namespace");
    ServerFixture f;
    QVERIFY(f.dir.isValid());
    const QByteArray where = f.dir.path().toLocal8Bit();
    if (::mount("tmpfs", where.constData(), "tmpfs", 0, "size=4m") != 0)
        QSKIP("cannot mount a tmpfs");
    QVERIFY2(f.start(), f.error.c_str());
    std::mutex lock;
    QStringList reported;
    f.server->set_store_failure_handler([&](const std::string& reason) {
        std::lock_guard guard(lock);
        reported << QString::fromStdString(reason);
    });
    auto [a, b] = f.join_pair();
    QVERIFY(a && b);
    QVERIFY(a->send_msg(chat("一")));
    QCOMPARE(qstr(a->read_type("message")->at("text")), QStringLiteral("一"));
    QCOMPARE(qstr(b->read_type("message")->at("text")), QStringLiteral("一"));

    // Fill what is left of the file system.
    const QByteArray filler = (f.dir.path() + QStringLiteral("/filler")).toLocal8Bit();
    std::FILE* out = std::fopen(filler.constData(), "wb");
    QVERIFY(out);
    const std::string block(64 << 10, 'f');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size()) {
    }
    std::fclose(out);

    for (const char* text : {"二", "三"}) {
        QVERIFY(a->send_msg(chat(text)));
        const auto notice = a->read_json();
        QVERIFY(notice);
        QCOMPARE(qstr(notice->at("type")), QStringLiteral("system"));
        QCOMPARE(qstr(notice->at("text")), QStringLiteral("消息未保存：主机磁盘已满"));
        // Nothing unstored reaches anyone.
        QVERIFY(b->silent_for(200));
    }
    {
        std::lock_guard guard(lock);
        QCOMPARE(reported.size(), 1);   // once for the whole run of failures
    }

    // Space again: the next message is stored and relayed, on the same
    // connections.
    QVERIFY(std::remove(filler.constData()) == 0);
    QVERIFY(a->send_msg(chat("四")));
    QCOMPARE(qstr(a->read_type("message")->at("text")), QStringLiteral("四"));
    QCOMPARE(qstr(b->read_type("message")->at("text")), QStringLiteral("四"));
    const Json rows = f.history();
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(qstr(rows.at(0).at("text")), QStringLiteral("一"));
    QCOMPARE(qstr(rows.at(1).at("text")), QStringLiteral("四"));
    f.server->stop();
    ::umount2(where.constData(), MNT_DETACH);
}

QTEST_GUILESS_MAIN(TestServerDisk)
#include "tst_server_disk.moc"
