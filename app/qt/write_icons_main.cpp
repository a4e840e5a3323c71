// Writes the dialog's icon, as the program draws it, into a hicolor icon theme tree for the
// Linux package: DIR/<n>x<n>/apps/NAME.png for each size the theme's folders name.
//   tolvane-write-icons DIR NAME
#include <QDir>
#include <QImage>
#include <QString>

#include <cstdio>

#include "app/qt/app_icon.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tolvane-write-icons DIR NAME\n", stderr);
        return 64;
    }
    const QString root = QString::fromLocal8Bit(argv[1]);
    const QString name = QString::fromLocal8Bit(argv[2]);
    for (const int size : {16, 24, 32, 48, 64, 128, 256}) {
        const QString folder = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
        const QString path = QStringLiteral("%1/%2.png").arg(folder, name);
        if (!QDir().mkpath(folder) || !tolvane::DrawTolvaneIcon(size).save(path, "PNG")) {
            std::fprintf(stderr, "tolvane-write-icons: cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
