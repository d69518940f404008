// The program's entry: the application object, the style sheet and the
// splash; the group flow (app/flow.h) takes over when the splash ends.
// The program reads no options: Qt takes its own from the arguments.

#include "config/allocator.h"
#include "app/flow.h"
#include "app/style_sheet.h"
#include "ui/splash.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QTranslator>

int main(int argc, char* argv[])
{
    quorrin::return_large_blocks_to_system();
    // Before anything asks for a folder: the base directory follows the name.
    QApplication::setApplicationName(QStringLiteral("Quorrin"));
    QApplication::setDesktopFileName(QStringLiteral("quorrin"));
    QApplication app(argc, argv);
    // The interface is Chinese whatever the system's language, so are Qt's
    // own dialogs (question buttons, the file dialog) where the system has
    // Qt's translations; without them they stay as Qt ships them.
    QTranslator qt_texts;
    if (qt_texts.load(QStringLiteral("qtbase_zh_CN"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QApplication::installTranslator(&qt_texts);
    QIcon icon(QStringLiteral(":/quorrin/quorrin.png"));   // also without the SVG plug-in
    icon.addFile(QStringLiteral(":/quorrin/quorrin.svg"));
    app.setWindowIcon(icon);
    app.setStyleSheet(quorrin::app_style_sheet());

    quorrin::GroupFlow flow(app);
    quorrin::SplashScreen splash;
    QObject::connect(&splash, &quorrin::SplashScreen::finished, &app, [&flow] { flow.enter(); });
    splash.show();
    splash.play();

    // The flow releases its windows and clients on the way out, while the
    // application object still exists.
    return app.exec();
}
