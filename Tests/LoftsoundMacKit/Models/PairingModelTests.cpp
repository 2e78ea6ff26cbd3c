/*
 * Checks the pairing link and the model built on it against a fake engine whose fields set the
 * address, TLS identity, open access and token. The link is tested alone first, then as the
 * model's text, image and address, and last as a sequence of refreshes with signal counts. Images
 * are judged by content: each is saved as a PNG and read back by the external zbarimg program, so
 * the image checks need that tool on the path.
 */
#include "LoftsoundMacKit/Models/FakeEngine.h"
#include "LoftsoundMacKit/Models/PairingModel.h"

#include <QPainter>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace loftsound {
namespace {

using test::FakeEngine;

// What zbarimg reads from the model's image (with a white margin, as the card draws it).
std::string decode(const QImage& image) {
    // The extra 64 pixels are a 32 pixel border on each side. The model's image has no margin of
    // its own, and readers need a light zone around a code to find it.
    QImage padded(image.width() + 64, image.height() + 64, QImage::Format_Grayscale8);
    padded.fill(Qt::white);
    // The painter is a temporary, so it ends at the semicolon and the image is free to be saved on
    // the next line.
    QPainter(&padded).drawImage(32, 32, image);
    // The process id keeps test programs running side by side apart. Within one process the name
    // is reused, which works because each call removes its file before returning.
    const auto file =
        std::filesystem::temp_directory_path() / ("pairing-qr-" + std::to_string(::getpid()) + ".png");
    // Failures come back as text that no link equals, so the caller's comparison fails and prints
    // the cause. If zbarimg is absent or finds no code the result is an empty string, since its
    // error output is discarded.
    if (!padded.save(QString::fromStdString(file.string()), "PNG")) return "(not saved)";
    std::string out;
    if (FILE* pipe = ::popen(("zbarimg --raw -q " + file.string() + " 2>/dev/null").c_str(), "r")) {
        char buffer[512];
        while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe))
            out.append(buffer, n);
        ::pclose(pipe);
    }
    std::filesystem::remove(file);
    // zbarimg ends its output with a newline, which is not part of the encoded text.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

TEST(PairingLink, EachCase) {
    struct Row {
        const char* what;
        // The address and the flag below vary separately: with no ip but addresses present the
        // link falls back to the host name, and with neither there is no link.
        std::optional<std::string> ip;
        bool addresses, identity, open;
        std::optional<std::string> expected;
    };
    const Row rows[] = {
        {"address, TLS, token", "192.168.1.20", true, true, false, "https://192.168.1.20:7789/?p=tok1"},
        {"address, open access", "192.168.1.20", true, true, true, "https://192.168.1.20:7789/"},
        {"no identity: http", "10.0.0.5", true, false, false, "http://10.0.0.5:7788/?p=tok1"},
        {"no address now: the host name", std::nullopt, true, false, false,
         "http://loftsound.local:7788/?p=tok1"},
        {"no address at all", std::nullopt, false, true, false, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        FakeEngine engine;
        engine.ip = row.ip;
        engine.addresses = row.addresses;
        engine.identity = row.identity;
        engine.open = row.open;
        // Both sides are optionals, so a row expecting nullopt passes only when no link is
        // returned, not when an empty one is.
        EXPECT_EQ(pairingLink(engine), row.expected);
    }
}

TEST(PairingModel, QRTextAddressAndCodeInEachCase) {
    test::qtApp();
    struct Row {
        const char* page;
        bool addresses;
        std::optional<std::string> qr;
        std::optional<std::string> address;
    };
    // The last row keeps the ip but turns addresses off: the QR text still holds the full link
    // while the displayed address disappears, so the two must not be derived from one another.
    const Row rows[] = {
        {"", true, "https://192.168.1.20:7789/?p=tok1", "https://loftsound.local:7789"},
        {"https://pair.example.org", true, "https://pair.example.org/p#https://192.168.1.20:7789/?p=tok1",
         "https://loftsound.local:7789"},
        {"https://pair.example.org", false, "https://pair.example.org/p#https://192.168.1.20:7789/?p=tok1",
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.page);
        FakeEngine engine;
        engine.ip = "192.168.1.20";
        engine.identity = true;
        engine.addresses = row.addresses;
        // The page is supplied as a function that captures the row by reference; the model is
        // destroyed at the end of the same pass, before the row changes.
        PairingModel model(engine, [&] { return std::string(row.page); });
        EXPECT_EQ(model.qrText(), row.qr);
        // Each row has a QR text, so the optional can be dereferenced. No refresh comes first: the
        // constructed model must already hold its image.
        EXPECT_EQ(decode(model.qrImage()), *row.qr);
        // The footer copies the link itself, never the forwarding page's address.
        EXPECT_EQ(model.pairingLink(), "https://192.168.1.20:7789/?p=tok1");
        EXPECT_EQ(model.address(), row.address);
        EXPECT_EQ(model.code(), "123456");
        EXPECT_EQ(model.codeExpiresAt().toSecsSinceEpoch(), 1'800'000'000);
    }
    // An engine left at its defaults gives no link. The link accessor reports that as an empty
    // string, the image as a null image, and the text and address as absent values.
    FakeEngine engine;
    PairingModel model(engine, [] { return std::string(); });
    EXPECT_FALSE(model.qrText());
    EXPECT_TRUE(model.pairingLink().isEmpty());
    EXPECT_TRUE(model.qrImage().isNull());
    EXPECT_FALSE(model.address());
}

TEST(PairingModel, RendersOnlyWhenTheTextChanges) {
    test::qtApp();
    FakeEngine engine;
    engine.ip = "192.168.1.20";
    PairingModel model(engine, [] { return std::string(); });
    // The spies are attached after construction, so the first rendering is not counted.
    QSignalSpy images(&model, &PairingModel::qrImageChanged);
    QSignalSpy codes(&model, &PairingModel::codeChanged);
    // QImage gives a new cache key to each newly created image, even with equal pixels, so an
    // unchanged key proves that nothing was drawn again.
    const qint64 first = model.qrImage().cacheKey();
    model.refresh();
    EXPECT_EQ(images.count(), 0);
    EXPECT_EQ(codes.count(), 1); // the code is assigned at every refresh
    EXPECT_EQ(model.qrImage().cacheKey(), first);

    // A renewal shows the new code at once; the image follows at the next refresh.
    model.renewCode();
    EXPECT_EQ(model.code(), "654321");
    // The old image stays in place here, still carrying the previous token, until the refresh
    // below compares the texts.
    EXPECT_EQ(images.count(), 0);
    model.refresh();
    EXPECT_EQ(images.count(), 1);
    EXPECT_EQ(decode(model.qrImage()), "http://192.168.1.20:7788/?p=tok-renewed");

    // Open access: the link without a token; losing the address drops the image.
    engine.open = true;
    model.refresh();
    EXPECT_EQ(decode(model.qrImage()), "http://192.168.1.20:7788/");
    EXPECT_TRUE(model.openAccess());
    engine.ip.reset();
    model.refresh();
    EXPECT_TRUE(model.qrImage().isNull());
    // The three changes are the renewed token, the link without a token and the null image.
    EXPECT_EQ(images.count(), 3);
}

} // namespace
} // namespace loftsound
