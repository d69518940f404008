#pragma once

// ChatSearch: what the search field finds in the member's chat log and
// where it is in the conversation: the matches (every text of the group,
// not only the rows loaded), the highlight on each loaded row that holds
// one, and the current match, which the view is scrolled to.
//
// A long log takes a while to search, so the search runs on a worker of
// its own and the window goes on meanwhile; while one runs, only the
// newest query typed since waits, and an answer to a query the user has
// typed past is dropped.

#include "platform/worker_set.h"
#include "storage/db.h"

#include <QObject>
#include <QString>

#include <functional>
#include <mutex>
#include <optional>
#include <vector>

namespace quorrin {

class MessageView;
class SearchBar;

class ChatSearch : public QObject {
    Q_OBJECT
public:
    // The texts of the log that hold the query, oldest first; nullopt when
    // the log cannot be read. Runs on the search's worker.
    using Search = std::function<std::optional<std::vector<TextMatch>>()>;
    // The search for `query`, made on the window's thread (it may read the
    // window's state) to run on the worker (it must not).
    using Finder = std::function<Search(const QString& query)>;
    // The row that shows a match, or nullopt when none does; the loader
    // also brings older rows in from the log to show it.
    using Locator = std::function<std::optional<quint64>(const TextMatch& match)>;

    ChatSearch(SearchBar* bar, MessageView* view, Finder find, Locator shown_row, Locator load_row,
               QObject* parent = nullptr);
    ~ChatSearch() override;

    // Searches for `query`; the matches follow once the log has answered.
    void set_query(const QString& query);
    // Moves to the next older (+1) or newer (-1) match, round the ends.
    void step(int delta);
    // Removes every highlight and forgets the matches.
    void clear();
    // Highlights the matches that rows added since (older history) show.
    void refresh_highlights();

    int total() const { return int(_matches.size()); }
    // 1 for the newest match; 0 when there is none.
    int position() const { return _current + 1; }
    // The row of the current match, when it is shown.
    std::optional<quint64> current_row() const { return _current_row; }
    // The log could not be searched at the last query.
    bool failed() const { return _failed; }
    // A query is being searched for (or waits for the one before).
    bool searching() const { return _running || _waiting; }

signals:
    // One line for the status bar.
    void failed_note(const QString& message);
    // The matches of the current query are in (or the search failed).
    void found();
    // Emitted on the worker: an answer waits in _answer.
    void _answer_waiting();

private:
    void _start();
    void _take_answer();
    void _unlight();
    void _light(quint64 row);
    void _go();
    void _show_position();

    SearchBar* _bar;
    MessageView* _view;
    Finder _find;
    Locator _shown_row;
    Locator _load_row;
    QString _query;
    std::vector<TextMatch> _matches;   // newest first
    int _current = -1;
    std::optional<quint64> _current_row;
    std::vector<quint64> _lit;   // rows with a highlight
    bool _failed = false;
    // Which query an answer belongs to: bumped by every new query and by
    // clear(), so that a late answer to an earlier one is dropped.
    quint64 _generation = 0;
    bool _running = false;   // a search is on the worker
    bool _waiting = false;   // the current query waits for it to end
    // The worker's answer, handed over under the lock (which the thread
    // checker sees, where it cannot see Qt's own event queue).
    struct Answer {
        quint64 generation = 0;
        std::optional<std::vector<TextMatch>> matches;
    };
    std::mutex _answer_lock;
    std::optional<Answer> _answer;
    platform::WorkerSet _worker;   // at most one search at a time; joined by the destructor
};

} // namespace quorrin
