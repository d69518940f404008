// The search runs on a worker of its own: the window goes on while the log
// is searched, only the newest query typed meanwhile is searched next, and
// an answer to a query the user has typed past never shows.

#include "ui/chat_search.h"
#include "ui/message_view.h"
#include "ui/search_bar.h"

#include <QSignalSpy>
#include <QtTest>

#include <condition_variable>
#include <mutex>

using namespace quorrin;

namespace {

// A log whose searches wait until the test lets them answer.
class HeldLog {
public:
    // The search for `query`: its matches are `count` rows.
    ChatSearch::Search search_for(const QString& query, int count)
    {
        {
            std::lock_guard guard(_lock);
            _asked << query;
        }
        return [this, count]() -> std::optional<std::vector<TextMatch>> {
            std::unique_lock guard(_lock);
            ++_waiting;
            _changed.notify_all();
            _changed.wait(guard, [this] { return _released > 0; });
            --_released;
            --_waiting;
            if (count < 0)
                return std::nullopt;
            std::vector<TextMatch> matches(static_cast<std::size_t>(count));
            for (int i = 0; i < count; ++i)
                matches[std::size_t(i)].id = i + 1;
            return matches;
        };
    }
    // Lets one waiting search answer.
    void release_one()
    {
        std::lock_guard guard(_lock);
        ++_released;
        _changed.notify_all();
    }
    // Lets every search answer, now and from now on.
    void release_all()
    {
        std::lock_guard guard(_lock);
        _released = 1 << 20;
        _changed.notify_all();
    }
    // A search waits on the worker.
    bool one_waits()
    {
        std::lock_guard guard(_lock);
        return _waiting > 0;
    }
    QStringList asked()
    {
        std::lock_guard guard(_lock);
        return _asked;
    }

private:
    std::mutex _lock;
    std::condition_variable _changed;
    int _waiting = 0;
    int _released = 0;
    QStringList _asked;
};

struct Rig {
    // Nothing is left waiting when a check has failed: the search's
    // worker is waited for as it goes.
    ~Rig() { log.release_all(); }

    HeldLog log;
    SearchBar bar;
    MessageView view;
    // Matches by query: "a"... give as many rows as the query is long;
    // "broken" gives a log that cannot be read.
    ChatSearch search {&bar, &view,
                       [this](const QString& query) {
                           return log.search_for(query, query == QLatin1String("broken") ? -1 : int(query.size()));
                       },
                       [](const TextMatch&) { return std::optional<quint64>(); },
                       [](const TextMatch&) { return std::optional<quint64>(); }};
};

} // namespace

class TestChatSearch : public QObject {
    Q_OBJECT
private slots:
    void the_window_goes_on_while_the_log_is_searched();
    void only_the_newest_query_is_searched_next();
    void closing_drops_the_answer_on_its_way();
    void unreadable_log_is_said();
};

void TestChatSearch::the_window_goes_on_while_the_log_is_searched()
{
    Rig rig;
    QSignalSpy found(&rig.search, &ChatSearch::found);
    rig.search.set_query(QStringLiteral("ab"));
    // Back at once, the search still waiting on the worker.
    QTRY_VERIFY(rig.log.one_waits());
    QVERIFY(rig.search.searching());
    QCOMPARE(rig.search.total(), 0);
    QCOMPARE(rig.bar.position_text(), QString());
    rig.log.release_one();
    QTRY_COMPARE(found.count(), 1);
    QVERIFY(!rig.search.searching());
    QCOMPARE(rig.search.total(), 2);
    QCOMPARE(rig.search.position(), 1);
}

void TestChatSearch::only_the_newest_query_is_searched_next()
{
    Rig rig;
    QSignalSpy found(&rig.search, &ChatSearch::found);
    rig.search.set_query(QStringLiteral("a"));
    QTRY_VERIFY(rig.log.one_waits());
    // Typed on while "a" is searched: "ab" is passed over for "abcd".
    rig.search.set_query(QStringLiteral("ab"));
    rig.search.set_query(QStringLiteral("abcd"));
    rig.log.release_one();
    QTRY_VERIFY(rig.log.one_waits());
    // The answer for "a" came and was dropped.
    QCOMPARE(found.count(), 0);
    QCOMPARE(rig.search.total(), 0);
    rig.log.release_one();
    QTRY_COMPARE(found.count(), 1);
    QCOMPARE(rig.search.total(), 4);
    QCOMPARE(rig.log.asked(), (QStringList {"a", "abcd"}));
}

void TestChatSearch::closing_drops_the_answer_on_its_way()
{
    Rig rig;
    QSignalSpy found(&rig.search, &ChatSearch::found);
    rig.search.set_query(QStringLiteral("abc"));
    QTRY_VERIFY(rig.log.one_waits());
    rig.search.clear();
    rig.log.release_one();
    QTRY_VERIFY(!rig.search.searching());
    QCOMPARE(found.count(), 0);
    QCOMPARE(rig.search.total(), 0);
}

void TestChatSearch::unreadable_log_is_said()
{
    Rig rig;
    QSignalSpy notes(&rig.search, &ChatSearch::failed_note);
    rig.search.set_query(QStringLiteral("broken"));
    QTRY_VERIFY(rig.log.one_waits());
    rig.log.release_one();
    QTRY_COMPARE(notes.count(), 1);
    QCOMPARE(notes.at(0).at(0).toString(), QStringLiteral("无法读取聊天记录，搜索失败"));
    QVERIFY(rig.search.failed());
    QCOMPARE(rig.search.total(), 0);
}

QTEST_MAIN(TestChatSearch)
#include "tst_chat_search.moc"
