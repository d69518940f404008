#include "ui/chat_search.h"

#include "ui/message_model.h"
#include "ui/message_view.h"
#include "ui/search_bar.h"

#include <algorithm>

namespace quorrin {

ChatSearch::ChatSearch(SearchBar* bar, MessageView* view, Finder find, Locator shown_row, Locator load_row,
                       QObject* parent)
    : QObject(parent), _bar(bar), _view(view), _find(std::move(find)), _shown_row(std::move(shown_row)),
      _load_row(std::move(load_row))
{
    connect(this, &ChatSearch::_answer_waiting, this, &ChatSearch::_take_answer, Qt::QueuedConnection);
}

ChatSearch::~ChatSearch()
{
    // Its wake-up then goes with this object's pending events.
    _worker.join_all();
}

void ChatSearch::set_query(const QString& query)
{
    _unlight();
    _query = query;
    _matches.clear();
    _current = -1;
    _current_row.reset();
    _failed = false;
    ++_generation;
    if (query.isEmpty()) {
        _waiting = false;
        _show_position();
        emit found();
        return;
    }
    // The field shows no count until the log has answered.
    _bar->set_position(0, -1);
    if (_running)
        _waiting = true;
    else
        _start();
}

void ChatSearch::_start()
{
    _running = true;
    _waiting = false;
    const quint64 generation = _generation;
    Search search = _find(_query);
    const bool started = _worker.start("chat-search", [this, generation, search = std::move(search)] {
        Answer answer {generation, search ? search() : std::nullopt};
        {
            std::lock_guard guard(_answer_lock);
            _answer = std::move(answer);
        }
        emit _answer_waiting();
    });
    if (!started) {
        // No thread to be had: said as a log that cannot be read.
        {
            std::lock_guard guard(_answer_lock);
            _answer = Answer {generation, std::nullopt};
        }
        emit _answer_waiting();
    }
}

void ChatSearch::_take_answer()
{
    std::optional<Answer> answer;
    {
        std::lock_guard guard(_answer_lock);
        answer.swap(_answer);
    }
    if (!answer)
        return;
    _running = false;
    if (answer->generation != _generation) {
        // The user typed on meanwhile (or closed the field).
        if (_waiting)
            _start();
        return;
    }
    if (!answer->matches) {
        _failed = true;
        emit failed_note(QStringLiteral("无法读取聊天记录，搜索失败"));
    } else {
        // Numbered from the newest, nearest to where the user reads.
        _matches.assign(answer->matches->rbegin(), answer->matches->rend());
    }
    refresh_highlights();
    if (!_matches.empty()) {
        _current = 0;
        _go();
    }
    _show_position();
    emit found();
}

void ChatSearch::step(int delta)
{
    if (_matches.empty())
        return;
    const int n = total();
    _current = ((_current + delta) % n + n) % n;
    _go();
    _show_position();
}

void ChatSearch::clear()
{
    _unlight();
    _query.clear();
    _matches.clear();
    _current = -1;
    _current_row.reset();
    _failed = false;
    ++_generation;
    _waiting = false;
}

void ChatSearch::refresh_highlights()
{
    for (const TextMatch& match : _matches)
        if (const auto row = _shown_row(match))
            _light(*row);
}

void ChatSearch::_light(quint64 id)
{
    MessageModel* model = _view->messages();
    const MessageRow* row = model->find(id);
    if (!row || _query.isEmpty())
        return;
    // The log matches ASCII letters in either case; so does this, and for
    // other letters it looks for the text as typed.
    int start = row->text.indexOf(_query, 0, Qt::CaseInsensitive);
    if (start < 0)
        start = row->text.indexOf(_query);
    if (start < 0)
        return;
    if (row->highlight_start == start && row->highlight_length == _query.size())
        return;
    model->set_highlight(id, start, int(_query.size()));
    if (std::find(_lit.begin(), _lit.end(), id) == _lit.end())
        _lit.push_back(id);
}

void ChatSearch::_unlight()
{
    MessageModel* model = _view->messages();
    for (quint64 id : _lit)
        model->set_highlight(id, 0, 0);
    _lit.clear();
}

void ChatSearch::_go()
{
    const TextMatch& match = _matches[size_t(_current)];
    _current_row = _shown_row(match);
    if (!_current_row) {
        _current_row = _load_row(match);
        // What was loaded may hold other matches too.
        refresh_highlights();
    }
    if (!_current_row)
        return;
    const int index = _view->messages()->index_of(*_current_row);
    if (index < 0)
        return;
    // The user looks elsewhere now; arriving rows must not pull the view away.
    _view->release_end();
    _view->scrollTo(_view->messages()->index(index, 0), MessageView::PositionAtCenter);
}

void ChatSearch::_show_position()
{
    _bar->set_position(position(), total());
}

} // namespace quorrin
