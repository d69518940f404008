/*
 * Lets the user choose between an avatar made from the nickname, a plain colour and a picture. The
 * choice lives in one description, `_spec`, from which the visible row and the preview are
 * derived. A radio button changes it through _on_mode, while the swatches and both dialogs select
 * their button silently and write `_spec` themselves. Each of these ends in _update, which brings
 * the widgets into line before it emits `changed`.
 */
#include "ui/avatar_picker.h"

#include "config/constants.h"

#include <QButtonGroup>
#include <QColorDialog>
#include <QFileDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <string_view>

namespace quorrin {

namespace {

inline constexpr std::array<std::string_view, 10> SWATCHES = {
    "#1565C0", "#1E88E5", "#0EA5E9", "#10B981", "#F59E0B",
    "#F97316", "#EF4444", "#EC4899", "#8B5CF6", "#6366F1",
};
// Used when switching to plain colour, as the colour field of picture descriptions, and as the
// dialog's starting colour when the current one is unusable.
inline constexpr std::string_view DEFAULT_COLOR = "#1565C0";

// Passes the length along because a string_view need not end in a null character.
QString _qs(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// The mode is JSON and may hold something other than text; the is_string test comes first because
// get<std::string> throws on other types.
bool _mode_is(const Json& mode, std::string_view name)
{
    return mode.is_string() && mode.get<std::string>() == name;
}

std::optional<QColor> _default_choose_color(QWidget* parent, const QColor& initial)
{
    const QColor color = QColorDialog::getColor(initial, parent, QStringLiteral("选择头像颜色"));
    // A cancelled dialog returns an invalid colour.
    if (!color.isValid())
        return std::nullopt;
    return color;
}

std::optional<QString> _default_choose_file(QWidget* parent)
{
    const QString path = QFileDialog::getOpenFileName(
        parent, QStringLiteral("选择头像图片"), QString(),
        QStringLiteral("图片 (*.png *.jpg *.jpeg *.bmp *.gif)"));
    if (path.isEmpty())
        return std::nullopt;
    return path;
}

} // namespace

AvatarPicker::AvatarPicker(QWidget* parent, int preview_size)
    : QWidget(parent)
    , choose_color(_default_choose_color)
    , choose_file(_default_choose_file)
    , _preview_size(preview_size)
{
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);

    auto* top = new QHBoxLayout();
    top->setSpacing(12);
    _preview = new QLabel(this);
    _preview->setFixedSize(preview_size, preview_size);
    _preview->setStyleSheet(QStringLiteral("border-radius: %1px;").arg(preview_size / 2));
    top->addWidget(_preview);
    auto* radios = new QVBoxLayout();
    radios->setSpacing(6);
    _auto_btn = new QRadioButton(QStringLiteral("自动（按昵称生成）"), this);
    _color_btn = new QRadioButton(QStringLiteral("纯色"), this);
    _image_btn = new QRadioButton(QStringLiteral("图片"), this);
    _modes = new QButtonGroup(this);
    _modes->setExclusive(true);
    for (QRadioButton* button : {_auto_btn, _color_btn, _image_btn}) {
        _modes->addButton(button);
        radios->addWidget(button);
    }
    // Selected before the handlers exist, so building runs no mode switch.
    _auto_btn->setChecked(true);
    top->addLayout(radios, 1);
    column->addLayout(top);

    auto* colors = new QHBoxLayout();
    colors->setSpacing(6);
    for (std::string_view swatch : SWATCHES) {
        const QString color = _qs(swatch);
        auto* button = new QPushButton(this);
        button->setFixedSize(22, 22);
        button->setStyleSheet(
            QStringLiteral("background:%1;border-radius:11px;border:1px solid rgba(0,0,0,0.15);")
                .arg(color));
        button->setToolTip(color);
        connect(button, &QPushButton::clicked, this, [this, color] { _pick_color(color); });
        _swatches.append(button);
        colors->addWidget(button);
    }
    _custom_btn = new QPushButton(QStringLiteral("自定义"), this);
    connect(_custom_btn, &QPushButton::clicked, this, &AvatarPicker::_open_color_dialog);
    colors->addWidget(_custom_btn);
    colors->addStretch();
    column->addLayout(colors);

    auto* picture = new QHBoxLayout();
    picture->setSpacing(8);
    _file_btn = new QPushButton(QStringLiteral("选择图片"), this);
    _file_btn->setObjectName(QStringLiteral("ghost-btn-dark"));
    _file_btn->setStyleSheet(
        QStringLiteral("padding:6px 12px;border-radius:8px;border:1px solid %1;color:%2;"
                       "background:#FFFFFF;font-size:13px;")
            .arg(_qs(palette::PRIMARY_LIGHT), _qs(palette::PRIMARY)));
    connect(_file_btn, &QPushButton::clicked, this, &AvatarPicker::_open_file);
    picture->addWidget(_file_btn);
    _hint = new QLabel(QStringLiteral("建议正方形图片，将居中裁剪成圆形"), this);
    _hint->setStyleSheet(QStringLiteral("color:#6B7280;font-size:12px;"));
    picture->addWidget(_hint, 1);
    column->addLayout(picture);

    // Changing the mode toggles two buttons, the one left and the one chosen. Reacting only to
    // `on` gives one mode switch per change.
    connect(_auto_btn, &QRadioButton::toggled, this, [this](bool on) { if (on) _on_mode("auto"); });
    connect(_color_btn, &QRadioButton::toggled, this, [this](bool on) { if (on) _on_mode("color"); });
    connect(_image_btn, &QRadioButton::toggled, this, [this](bool on) { if (on) _on_mode("image"); });

    _apply_visibility();
}

Json AvatarPicker::value() const
{
    return _spec.to_json();
}

// The height with a colour or picture row showing, whatever the mode is now. Layouts leave hidden
// widgets out of their size hint, so the row is measured from its widgets. The two rows never show
// together, hence the tallest widget counts and not a sum: a top of 90, spacing of 8 and row of 30
// with no margins give 128.
int AvatarPicker::full_height_hint() const
{
    int row = 0;
    for (QPushButton* swatch : _swatches)
        row = std::max(row, swatch->sizeHint().expandedTo(swatch->minimumSize()).height());
    for (QWidget* widget : std::initializer_list<QWidget*>{_custom_btn, _file_btn, _hint})
        row = std::max(row, widget->sizeHint().height());
    // Relies on the constructor: the layout is a QVBoxLayout, and its first item is the row with
    // the preview and the radio buttons.
    const auto* column = static_cast<const QBoxLayout*>(layout());
    const int top = column->itemAt(0)->sizeHint().height();
    const QMargins margins = column->contentsMargins();
    return margins.top() + top + column->spacing() + row + margins.bottom();
}

// When the matching button is already checked, no mode switch runs and `changed` is not emitted;
// the two calls at the end then do the redrawing.
void AvatarPicker::set_value(const Json& d)
{
    _spec = Avatar::from_json(d);
    QRadioButton* button = _button_for(_spec.mode);
    // Selecting another button runs its mode switch (and emits `changed`)
    // with the description just read as the one being left.
    if (!button->isChecked())
        button->setChecked(true);
    _apply_visibility();
    _refresh();
}

// Unknown modes and modes that are not text fall to the automatic button.
QRadioButton* AvatarPicker::_button_for(const Json& mode) const
{
    if (_mode_is(mode, "color"))
        return _color_btn;
    if (_mode_is(mode, "image"))
        return _image_btn;
    return _auto_btn;
}

void AvatarPicker::_on_mode(const char* mode)
{
    const std::string_view name = mode;
    if (name == "color") {
        // A description already in colour mode is kept. That is the case when set_value has just
        // read "#10B981" and checks this button: the default must not replace it.
        if (!_mode_is(_spec.mode, "color"))
            _spec = Avatar{"color", _qs(DEFAULT_COLOR).toStdString(), ""};
    } else if (name == "image") {
        // Carries the picture over, so that one just read by set_value survives the switch its own
        // button triggers.
        _spec = Avatar{"image", _qs(DEFAULT_COLOR).toStdString(), _spec.image};
    } else {
        _spec = Avatar{};
    }
    _update();
}

void AvatarPicker::_select_silently(QRadioButton* button)
{
    // The caller sets the description itself; the mode switch must not run
    // as well, or one action would emit `changed` twice.
    const QSignalBlocker blocker(button);
    button->setChecked(true);
}

void AvatarPicker::_pick_color(const QString& color)
{
    _select_silently(_color_btn);
    // The picture is dropped here, so going back to picture mode starts with an empty one.
    _spec = Avatar{"color", color.toUpper().toStdString(), ""};
    _update();
}

// The stored colour can be any JSON value, so type, emptiness and parsing are each checked before
// it is used; a failure at any step gives the default.
QColor AvatarPicker::_current_color() const
{
    if (_mode_is(_spec.mode, "color") && _spec.color.is_string()
        && !_spec.color.get<std::string>().empty()) {
        const QColor color = QColor::fromString(QString::fromStdString(_spec.color.get<std::string>()));
        if (color.isValid())
            return color;
    }
    return QColor::fromString(_qs(DEFAULT_COLOR));
}

void AvatarPicker::_open_color_dialog()
{
    if (!choose_color)
        return;
    const std::optional<QColor> chosen = choose_color(this, _current_color());
    // Cancelling returns before anything is touched: button, description and preview stay, and
    // `changed` is not emitted.
    if (!chosen || !chosen->isValid())
        return;
    _select_silently(_color_btn);
    // QColor::name() is "#rrggbb" in lower case.
    _spec = Avatar{"color", chosen->name(QColor::HexRgb).toStdString(), ""};
    _update();
}

void AvatarPicker::_open_file()
{
    if (!choose_file)
        return;
    const std::optional<QString> path = choose_file(this);
    if (!path || path->isEmpty())
        return;
    // The file is encoded before the button or `_spec` changes, so an unreadable picture leaves
    // the previous avatar in force.
    const std::optional<QString> b64 = encode_avatar_image(*path);
    if (!b64) {
        // Stays for the picker's life: it tells the user why an earlier
        // choice did not take.
        _hint->setText(QStringLiteral("图片无法读取，请换一张"));
        return;
    }
    _select_silently(_image_btn);
    _spec = Avatar{"image", _qs(DEFAULT_COLOR).toStdString(), b64->toStdString()};
    _update();
}

// Automatic mode matches neither test and hides both rows.
void AvatarPicker::_apply_visibility()
{
    const bool color = _mode_is(_spec.mode, "color");
    const bool image = _mode_is(_spec.mode, "image");
    for (QPushButton* swatch : std::as_const(_swatches))
        swatch->setVisible(color);
    _custom_btn->setVisible(color);
    _file_btn->setVisible(image);
    _hint->setVisible(image);
}

void AvatarPicker::_refresh()
{
    // The nickname is empty here, so the automatic and colour previews show "?" as their initial.
    _preview->setPixmap(avatar_pixmap(QString(), _preview_size, _spec, _preview->devicePixelRatioF()));
}

// `changed` comes last, so a listener that calls value() or looks at the widgets finds the new
// state.
void AvatarPicker::_update()
{
    _apply_visibility();
    _refresh();
    emit changed();
}

} // namespace quorrin
