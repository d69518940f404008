/*
 * Builds the conversation page and ties its widgets together: clicks, Enter and scrolling to the
 * top go out as signals, while rows, status and notes come in through method calls. Row methods
 * work on the model taken from the message view, and the view is told separately whether to follow
 * its end. The status line has two layers: _status_text keeps the lasting status, and a note
 * covers it until the timer, clear_note or a new status ends it.
 */
#include "ui/chat_page.h"

#include "config/constants.h"
#include "ui/attachment_strip.h"
#include "ui/chat_input.h"
#include "ui/message_view.h"
#include "ui/search_bar.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>
#include <QWheelEvent>


namespace quorrin {

namespace {

// The radius is half of the dot's fixed 10 by 10 size, which turns the square label into a circle;
// change the two together.
QString _dot_style(const QString& color)
{
    return QStringLiteral("background:%1;border-radius:5px;").arg(color);
}

} // namespace

ChatPage::ChatPage(const std::optional<QString>& join_address, QWidget* parent) : QWidget(parent)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    topbar = new QWidget(this);
    topbar->setObjectName(QStringLiteral("topbar"));
    topbar->setAttribute(Qt::WA_StyledBackground, true);
    auto* bar = new QHBoxLayout(topbar);
    bar->setContentsMargins(14, 10, 14, 10);
    bar->setSpacing(8);
    dot = new QLabel(topbar);
    dot->setFixedSize(10, 10);
    dot->setStyleSheet(_dot_style(QString::fromUtf8(palette::OFFLINE.data(),
                                                    static_cast<qsizetype>(palette::OFFLINE.size()))));
    _status_text = QStringLiteral("连接中…");
    status_label = new QLabel(_status_text, topbar);
    status_label->setObjectName(QStringLiteral("status-label"));
    // Notes can hold file names, and as plain text a name with angle brackets is shown as it is
    // instead of being read as markup.
    status_label->setTextFormat(Qt::PlainText);
    bar->addWidget(dot);
    bar->addWidget(status_label);
    bar->addStretch(1);
    members_btn = new QPushButton(topbar);
    members_btn->setObjectName(QStringLiteral("ghost-btn"));
    members_btn->setCheckable(true);
    members_btn->setAccessibleDescription(QStringLiteral("显示或隐藏在线成员列表"));
    members_btn->hide();
    bar->addWidget(members_btn);
    // Without an address addr_label stays null, so whoever uses it has to check first.
    if (join_address) {
        addr_label = new QLabel(QStringLiteral("分享给成员：") + *join_address, topbar);
        addr_label->setObjectName(QStringLiteral("status-label"));
        addr_label->setTextFormat(Qt::PlainText);
        // The address is there to be copied.
        addr_label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        bar->addWidget(addr_label);
    }
    search_btn = new QPushButton(QStringLiteral("搜索"), topbar);
    search_btn->setObjectName(QStringLiteral("ghost-btn"));
    search_btn->setToolTip(QStringLiteral("搜索聊天记录 (Ctrl+F)"));
    bar->addWidget(search_btn);
    reconnect_btn = new QPushButton(QStringLiteral("重连"), topbar);
    reconnect_btn->setObjectName(QStringLiteral("ghost-btn"));
    bar->addWidget(reconnect_btn);
    column->addWidget(topbar);

    search_bar = new SearchBar(this);
    search_bar->hide();
    column->addWidget(search_bar);

    _view = new MessageView(this);
    _model = _view->messages();
    body = new QHBoxLayout();
    body->setContentsMargins(0, 0, 0, 0);
    body->setSpacing(0);
    body->addWidget(_view, 1);
    column->addLayout(body, 1);

    strip = new AttachmentStrip(this);
    column->addWidget(strip);

    auto* row = new QHBoxLayout();
    row->setContentsMargins(12, 10, 12, 12);
    row->setSpacing(8);
    img_btn = new QPushButton(QStringLiteral("图片"), this);
    img_btn->setObjectName(QStringLiteral("ghost-btn"));
    // The ghost look is white on transparent, made for the blue top bar;
    // on the light input row it would be invisible.
    img_btn->setStyleSheet(QStringLiteral("padding:6px 12px;border-radius:8px;border:1px solid %1;"
                                          "color:%2;background:#FFFFFF;font-size:13px;")
                               .arg(QString::fromUtf8(palette::PRIMARY_LIGHT.data(),
                                                      static_cast<qsizetype>(palette::PRIMARY_LIGHT.size())),
                                    QString::fromUtf8(palette::PRIMARY.data(),
                                                      static_cast<qsizetype>(palette::PRIMARY.size()))));
    input = new ChatInput(this);
    input->setObjectName(QStringLiteral("input"));
    input->setPlaceholderText(QStringLiteral("输入消息，Enter 发送 / Ctrl+Enter 换行"));
    input->setFixedHeight(46);
    // The filter sees keys before the editor does, which would turn Enter into a line break. _view
    // has to exist by now, because eventFilter asks it for its viewport on every event.
    input->installEventFilter(this);
    send_btn = new QPushButton(QStringLiteral("发送"), this);
    send_btn->setObjectName(QStringLiteral("primary-btn"));
    row->addWidget(img_btn);
    row->addWidget(input, 1);
    row->addWidget(send_btn);
    column->addLayout(row);

    _note = new QTimer(this);
    _note->setSingleShot(true);
    connect(_note, &QTimer::timeout, this, &ChatPage::clear_note);

    connect(send_btn, &QPushButton::clicked, this, &ChatPage::send_requested);
    connect(img_btn, &QPushButton::clicked, this, &ChatPage::image_requested);
    connect(reconnect_btn, &QPushButton::clicked, this, &ChatPage::reconnect_requested);
    connect(members_btn, &QPushButton::clicked, this, &ChatPage::members_requested);
    connect(search_btn, &QPushButton::clicked, this, &ChatPage::search_requested);
    // Pasted and dropped pictures wait in the strip; whatever is refused,
    // by the box or the strip, says why on the status line.
    connect(input, &ChatInput::pictures_given, this, [this](const QList<GivenPicture>& pictures) {
        for (const GivenPicture& picture : pictures)
            strip->add_picture(picture.image, picture.name);
    });
    connect(input, &ChatInput::refused, this, &ChatPage::show_note);
    // A picture saved or copied from the conversation says so on the status line.
    connect(_view, &MessageView::status, this, &ChatPage::show_note);
    // valueChanged comes only when the value changes, so this reports reaching the top, not
    // staying there. A move made by code counts as much as one by the user.
    connect(_view->verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (value == _view->verticalScrollBar()->minimum())
            emit older_wanted();
    });
    // A conversation shorter than the view does not scroll; turning the
    // wheel up over it asks all the same.
    _view->viewport()->installEventFilter(this);
    connect(strip, &AttachmentStrip::refused, this, &ChatPage::show_note);
}

void ChatPage::set_status(const QString& color, const QString& text)
{
    dot->setStyleSheet(_dot_style(color));
    // A new status ends a note at once, even one just shown, so the timer has nothing left to do.
    _note->stop();
    _status_text = text;
    status_label->setText(text);
}

void ChatPage::show_note(const QString& text)
{
    status_label->setText(text);
    // Starting a running timer begins its time anew: with note_ms at 5000, a note at 0 ms followed
    // by another at 3000 ms leaves the second up until 8000 ms. _status_text is left alone so that
    // clear_note can bring it back.
    _note->start(note_ms);
}

// Also the timer's own handler. Called while no note is shown, it sets the same status text again.
void ChatPage::clear_note()
{
    _note->stop();
    status_label->setText(_status_text);
}

quint64 ChatPage::add_row(MessageRow row, bool scroll_end)
{
    const quint64 id = _model->append(std::move(row));
    // One of the two is called each time: after an earlier scroll_to_end, merely skipping the
    // scroll would leave the view following its end.
    if (scroll_end)
        scroll_to_end();
    else
        release_end();
    return id;
}

std::vector<quint64> ChatPage::add_rows(std::vector<MessageRow> rows, bool scroll_end)
{
    // The batch goes to the model in one call and the scroll is settled once after it. An empty
    // batch still decides whether the view follows its end.
    std::vector<quint64> ids = _model->append(std::move(rows));
    if (scroll_end)
        scroll_to_end();
    else
        release_end();
    return ids;
}

std::vector<quint64> ChatPage::add_older_rows(std::vector<MessageRow> rows)
{
    QScrollBar* bar = _view->verticalScrollBar();
    const int before = bar->value();
    // This and the old scroll value are read before the rows go in, since adding them changes the
    // row count and may move the bar. An empty area has no place to keep, and one that follows its
    // end is left to do so.
    const bool keep = !_view->sticks_to_end() && _model->rowCount() > 0;
    const std::vector<quint64> ids = _model->prepend(std::move(rows));
    // What the user looks at stays in place, also when the view was at its
    // very top, where the older rows are asked for.
    if (keep && !ids.empty())
        bar->setValue(before + _view->row_rect(int(ids.size())).top() - MessageView::MARGIN);
    return ids;
}

// Rows are named by id because an index shifts whenever older rows are put above.
bool ChatPage::remove_row(quint64 id)
{
    return _model->remove(id);
}

void ChatPage::move_rows_to_end(const std::vector<quint64>& ids)
{
    _model->move_to_end(ids);
}

const MessageRow* ChatPage::find_row(quint64 id) const
{
    return _model->find(id);
}

void ChatPage::scroll_to_end()
{
    _view->scroll_to_end();
}

void ChatPage::release_end()
{
    _view->release_end();
}

void ChatPage::clear_items()
{
    _model->clear();
}

int ChatPage::item_count() const
{
    return _model->rowCount();
}

void ChatPage::show_online(int count)
{
    // The button is created without a label, so the text is set before it is shown.
    members_btn->setText(QStringLiteral("在线 %1").arg(count));
    members_btn->show();
}

void ChatPage::hide_online()
{
    members_btn->hide();
}

bool ChatPage::eventFilter(QObject* watched, QEvent* event)
{
    // The wheel event is not consumed, so the view still scrolls with it. Each upward turn at the
    // top asks again, so a receiver of older_wanted must expect several in a row.
    if (watched == _view->viewport() && event->type() == QEvent::Wheel) {
        const QScrollBar* bar = _view->verticalScrollBar();
        if (static_cast<QWheelEvent*>(event)->angleDelta().y() > 0 && bar->value() == bar->minimum())
            emit older_wanted();
    }
    if (watched == input && event->type() == QEvent::KeyPress) {
        const auto* key = static_cast<QKeyEvent*>(event);
        // Return is the main key and Enter the one on the number pad. Only Ctrl is tested, so
        // Shift+Enter sends just as Enter does.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ControlModifier) {
                // Qt's editor has no binding for Ctrl+Enter; the
                // placeholder promises a line break.
                input->textCursor().insertText(QStringLiteral("\n"));
                // An insertion through a text cursor does not scroll the editor, and in a box 46
                // pixels high the new line could stay out of sight.
                input->ensureCursorVisible();
                return true;
            }
            // The key is swallowed so that no line break is added. The text stays in the box here;
            // clearing it is left to whoever handles the signal.
            emit send_requested();
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace quorrin
