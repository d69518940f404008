#pragma once

// A window showing one picture of the conversation at full size: fitted to
// the window, zoomed with the wheel, "+"/"−" and "1:1", dragged to pan,
// saved and copied.

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QWidget>

#include <functional>

class QLabel;
class QPaintEvent;
class QMenu;
class QScrollArea;

namespace quorrin {

// Asks where to save: the suggested file name and the dialog's filter in,
// the chosen path out (empty: cancelled). Tests put their own in place of
// the file dialog.
using SavePathAsker = std::function<QString(QWidget* parent, const QString& suggested, const QString& filter)>;

class PictureViewer : public QWidget {
    Q_OBJECT
public:
    // `bytes`: the picture's file exactly as received; `name`: the name it
    // came with (may be empty).
    PictureViewer(const QByteArray& bytes, const QString& name, QWidget* parent = nullptr);

    // False when the bytes hold no picture that may be shown.
    bool is_valid() const { return !_image.isNull(); }
    const QImage& image() const { return _image; }
    // The format the picture came in ("png", "jpeg", ...), lower case.
    const QString& format() const { return _format; }

    // Zoom as shown pixels per picture pixel.
    double zoom() const { return _zoom; }
    // Whether the zoom follows the window (fit mode).
    bool fitting() const { return _fitting; }
    void zoom_in();
    void zoom_out();
    void actual_size();
    void fit();
    // The zoom fit mode picks for a viewport of `area`: the whole picture,
    // never enlarged; for a picture much taller (wider) than the window,
    // its width (height) fitted instead, scrolling along the long side.
    double fit_zoom(const QSize& area) const;

    // The file name offered when saving, with the extension of the format.
    QString suggested_file_name() const;
    void set_save_path_asker(SavePathAsker asker) { _ask_path = std::move(asker); }
    // Asks for a path and writes the original bytes there atomically; the
    // outcome comes as a status line. False when cancelled or failed.
    bool save();
    void copy_to_clipboard();

    static constexpr double MIN_ZOOM = 0.02;
    static constexpr double MAX_ZOOM = 16.0;
    static constexpr double ZOOM_STEP = 1.25;

signals:
    void status(const QString& message);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void _set_zoom(double zoom, bool fitting);
    void _show_scaled();

    QByteArray _bytes;
    QString _name;
    QString _format;
    QImage _image;
    double _zoom = 1.0;
    bool _fitting = true;
    QScrollArea* _area = nullptr;
    class Canvas;
    Canvas* _canvas = nullptr;
    QLabel* _zoom_label = nullptr;
    QLabel* _status_label = nullptr;
    QPoint _drag_from;
    bool _dragging = false;
    SavePathAsker _ask_path;
};

// The context menu of a picture bubble: "查看图片", "保存图片…" and
// "复制图片", calling the given actions. The menu belongs to `parent`.
QMenu* picture_menu(QWidget* parent, std::function<void()> open, std::function<void()> save,
                    std::function<void()> copy);

} // namespace quorrin
