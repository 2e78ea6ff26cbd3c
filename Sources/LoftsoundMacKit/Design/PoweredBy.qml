import QtQuick
import Loftsound.Design

// The maker's line at the foot of the panel and of the settings window.
Text {
    text: "Powered by Halvorn"
    font.pixelSize: 11
    color: Theme.tertiary
    horizontalAlignment: Text.AlignHCenter
}
