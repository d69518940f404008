#pragma once

// AvatarPicker: chooses an avatar in one of three modes (from the
// nickname, a solid colour, a picture) with a round preview.

#include "protocol/json.h"
#include "ui/avatar.h"

#include <QColor>
#include <QList>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QButtonGroup;
class QLabel;
class QPushButton;
class QRadioButton;

namespace quorrin {

class AvatarPicker : public QWidget {
    Q_OBJECT
public:
    explicit AvatarPicker(QWidget* parent = nullptr, int preview_size = 56);

    Json value() const;
    // The height the picker needs with the taller of its colour and
    // picture rows shown, so that a holder of fixed size can reserve it.
    int full_height_hint() const;
    void set_value(const Json& d);

    // Seams for the two modal dialogs, replaced by tests. Each returns the
    // user's choice, or nullopt when cancelled.
    std::function<std::optional<QColor>(QWidget* parent, const QColor& initial)> choose_color;
    std::function<std::optional<QString>(QWidget* parent)> choose_file;

signals:
    void changed();

private:
    void _on_mode(const char* mode);
    void _pick_color(const QString& color);
    void _open_color_dialog();
    void _open_file();
    void _select_silently(QRadioButton* button);
    QRadioButton* _button_for(const Json& mode) const;
    QColor _current_color() const;
    void _apply_visibility();
    void _refresh();
    void _update();   // visibility, preview, then `changed`

    Avatar _spec;
    int _preview_size;
    QLabel* _preview = nullptr;
    QButtonGroup* _modes = nullptr;
    QRadioButton* _auto_btn = nullptr;
    QRadioButton* _color_btn = nullptr;
    QRadioButton* _image_btn = nullptr;
    QList<QPushButton*> _swatches;
    QPushButton* _custom_btn = nullptr;
    QPushButton* _file_btn = nullptr;
    QLabel* _hint = nullptr;
};

} // namespace quorrin
