#pragma once

// AvatarPicker: chooses an avatar in one of three modes (from the
// nickname, a solid colour, a picture) with a round preview.

#include "protocol/json.h"
#include "ui/avatar.h"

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
    void set_value(const Json& d);

    // Seams for the two modal dialogs, replaced by tests. Each returns the
    // user's choice, or nullopt when cancelled.
    std::function<std::optional<QColor>(QWidget* parent, const QColor& initial)> choose_color;
    std::function<std::optional<QString>(QWidget* parent)> choose_file;

signals:
    void changed();
};

} // namespace quorrin
