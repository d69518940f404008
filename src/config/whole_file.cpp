/*
 * Saves in three steps, open, write and commit, and stops at the first that fails.
 */
#include "config/whole_file.h"

#include <QSaveFile>

namespace quorrin {

bool write_whole_file(const QString& path, std::string_view text, QString* reason)
{
    QSaveFile file(path);
    const auto fail = [&] {
        if (reason)
            *reason = file.errorString();
        return false;
    };
    if (!file.open(QIODevice::WriteOnly))
        return fail();
    if (file.write(text.data(), qint64(text.size())) != qint64(text.size())) {
        // The reason is read first because cancelWriting() sets an error text of its own.
        fail();
        file.cancelWriting();
        return false;
    }
    if (!file.commit())
        return fail();
    return true;
}

} // namespace quorrin
