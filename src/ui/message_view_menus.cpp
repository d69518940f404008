// Picture viewers and the context menus over a row: copying a row's text
// or link, opening, saving or copying its picture.

#include "ui/message_view.h"

#include <QApplication>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>

namespace quorrin {

// Builds picture viewers on demand and offers a row's actions as pop-up menus. A right click is
// hit-tested for a picture first and for text second, and a point on neither leaves the event
// ignored. Opening, saving and copying a picture all get their viewer from the same factory, which
// returns null when the row has no picture bytes or the viewer finds them invalid. Picture actions
// keep the row's id and look the row up again when chosen.
PictureViewer* MessageView::_viewer_for(int row, QWidget* parent)
{
    const MessageRow* r = _model->row(row);
    if (!r || r->kind != MessageRow::Kind::picture || !r->picture_bytes)
        return nullptr;
    auto* viewer = new PictureViewer(*r->picture_bytes, r->picture_name, parent);
    if (!viewer->is_valid()) {
        // The viewer was never shown and nothing is connected to it yet, so it can be deleted at
        // once.
        delete viewer;
        emit status(QStringLiteral("无法打开这张图片"));
        return nullptr;
    }
    if (_ask_path)
        viewer->set_save_path_asker(_ask_path);
    connect(viewer, &PictureViewer::status, this, &MessageView::status);
    return viewer;
}

PictureViewer* MessageView::open_picture(int row)
{
    PictureViewer* viewer = _viewer_for(row, window());
    if (!viewer)
        return nullptr;
    viewer->show();
    viewer->raise();
    viewer->activateWindow();
    return viewer;
}

void MessageView::contextMenuEvent(QContextMenuEvent* event)
{
    const QPoint at = event->pos();
    if (const int picture = _picture_row_at(at); picture >= 0)
        return _show_picture_menu(picture, event->globalPos());
    if (const int row = _text_row_at(at); row >= 0)
        return _show_text_menu(row, at, event->globalPos());
    event->ignore();
}

void MessageView::_show_text_menu(int row, const QPoint& point, const QPoint& global)
{
    const MessageRow* r = _model->row(row);
    // A selection in another row does not count here: the whole text of this row is copied unless
    // part of this very row is selected.
    const QString selected = r->id == _selection.id ? selected_text() : QString();
    const QString text = selected.isEmpty() ? r->text : selected;
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("text-menu"));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    // The action holds its own copy of the string, so it still works if the row changes or goes
    // while the menu is open.
    connect(menu->addAction(QStringLiteral("复制")), &QAction::triggered, menu,
            [text] { QApplication::clipboard()->setText(text); });
    if (const std::optional<TextLink> link = link_at(point)) {
        const QString address = r->text.mid(link->start, link->length);
        connect(menu->addAction(QStringLiteral("复制链接")), &QAction::triggered, menu,
                [address] { QApplication::clipboard()->setText(address); });
    }
    menu->popup(global);
}

void MessageView::_show_picture_menu(int row, const QPoint& global)
{
    const quint64 id = _model->row(row)->id;
    // The row may be gone by the time an action is chosen.
    const auto with_viewer = [this, id](auto act) {
        // The viewer is not shown here, it only carries out the action. deleteLater() leaves it
        // alive until control is back in the event loop.
        return [this, id, act] {
            const int now = _model->index_of(id);
            PictureViewer* viewer = now >= 0 ? _viewer_for(now, window()) : nullptr;
            if (!viewer)
                return;
            act(viewer);
            viewer->deleteLater();
        };
    };
    QMenu* menu = picture_menu(
        this, [this, id] { if (const int now = _model->index_of(id); now >= 0) open_picture(now); },
        with_viewer([](PictureViewer* viewer) { viewer->save(); }),
        with_viewer([](PictureViewer* viewer) { viewer->copy_to_clipboard(); }));
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(global);
}

} // namespace quorrin
