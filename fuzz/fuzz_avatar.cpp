// Avatar descriptions and pictures from other members. The input is read
// three ways: as JSON text for Avatar::from_json (whatever value and
// field types arrive), as Base64 text of a picture, and as the raw bytes of
// a picture (Base64-encoded here) for the avatar and message picture
// decoders. Every avatar must come back exactly size × size; a picture
// either decodes or is refused, never crashes.

#include "fuzz_util.h"

#include "protocol/json.h"
#include "ui/avatar.h"
#include "ui/image_codec.h"

#include <QGuiApplication>
#include <QPixmap>
#include <QString>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

using namespace quorrin;

namespace {

constexpr int SIZE = 36;

void check_square(const QPixmap& pm, const char* what)
{
    fuzz::check(pm.width() == SIZE && pm.height() == SIZE, what);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const std::string dir = fuzz::make_offscreen_home("avatar");
    static int argc = 1;
    static char name[] = "fuzz_avatar";
    static char* argv[] = {name, nullptr};
    // Created once and never destroyed: libFuzzer ends the process itself.
    static auto* app = new QGuiApplication(argc, argv);
    (void)app;
    // Fonts and image plugins load lazily and keep their caches for the
    // life of the process; load them here, not inside the first input.
    (void)avatar_pixmap(QStringLiteral("小明"), SIZE);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const QString nickname = QString::fromUtf8(text.data(), qsizetype(std::min<std::size_t>(size, 64)));

    // The description reader, over whatever value the text holds.
    const std::optional<Json> value = parse_json(text);
    const Avatar spec = Avatar::from_json(value ? *value : Json(nullptr));
    const Json dict = spec.to_json();
    fuzz::check(dict.is_object() && dict.size() == 3, "to_json is not a three-member object");
    fuzz::check(Avatar::from_json(dict).to_json() == dict, "from_json(to_json()) changed the description");
    check_square(avatar_pixmap(nickname, SIZE, spec), "avatar_pixmap with a description is not 36x36");
    check_square(avatar_pixmap(nickname, SIZE), "avatar_pixmap without description is not 36x36");
    (void)nickname_initial(nickname);
    fuzz::check(nickname_color(nickname).startsWith(QLatin1Char('#')), "nickname_color is no colour text");

    // The input as the Base64 text of a picture.
    check_square(image_avatar(QString::fromLatin1(text.data(), qsizetype(size)), SIZE),
                 "image_avatar of Base64 text is not 36x36");

    // The input as a picture.
    const QString b64 = QString::fromLatin1(
            QByteArray(text.data(), qsizetype(size)).toBase64());
    check_square(image_avatar(b64, SIZE), "image_avatar of a picture is not 36x36");
    if (const auto bubble = decode_bubble_image(b64)) {
        fuzz::check(!bubble->isNull(), "decode_bubble_image returned an empty picture");
        fuzz::check(bubble->width() <= BUBBLE_IMAGE_DIM && bubble->height() <= BUBBLE_IMAGE_DIM,
                    "bubble picture larger than a bubble");
    }
    return 0;
}
