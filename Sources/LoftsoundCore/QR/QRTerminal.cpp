#include "LoftsoundCore/QR/QRTerminal.h"

#include <qrencode.h>

namespace loftsound::QRTerminal {

std::optional<QRModuleMatrix> modules(std::string_view text) {
    // Version 0 lets the encoder pick the smallest symbol that holds the text; 8-bit mode keeps the
    // bytes exactly as given.
    QRcode* code = QRcode_encodeData(static_cast<int>(text.size()),
                                     reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
    if (code == nullptr) return std::nullopt;
    const int n = code->width;
    QRModuleMatrix matrix(static_cast<size_t>(n), std::vector<bool>(static_cast<size_t>(n)));
    for (int row = 0; row < n; ++row)
        for (int column = 0; column < n; ++column)
            matrix[row][column] = (code->data[row * n + column] & 1) != 0; // bit 0: dark
    QRcode_free(code);
    return matrix;
}

} // namespace loftsound::QRTerminal
