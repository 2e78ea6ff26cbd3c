import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// The way in for a new device: the QR code, the six-digit code with its countdown and renewal (or
// the open-access note), a line on browsers and the phone-app tip.
Item {
    id: card
    property var pairing
    property var clock
    property string tip
    implicitHeight: column.implicitHeight + 32
    Glass { anchors.fill: parent; radius: 20 }
    ColumnLayout {
        id: column
        x: 16; y: 16
        width: card.width - 32
        spacing: 12

        PairingQRCode { Layout.alignment: Qt.AlignHCenter; image: card.pairing.qrImage }

        ColumnLayout {
            objectName: "openAccessNote"
            visible: card.pairing.openAccess
            Layout.fillWidth: true
            spacing: 4
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Open access"
                font.pixelSize: 11; font.weight: Font.DemiBold; font.capitalization: Font.AllUppercase
                font.letterSpacing: 0.6
                color: Theme.accent
            }
            Text {
                Layout.fillWidth: true
                horizontalAlignment: Text.AlignHCenter
                text: "No code needed \u2014 anyone on this network can connect."
                font.pixelSize: 12
                wrapMode: Text.Wrap
                color: Theme.secondary
            }
        }

        ColumnLayout {
            objectName: "codeBlock"
            visible: !card.pairing.openAccess
            Layout.alignment: Qt.AlignHCenter
            spacing: 4
            Text {
                Layout.alignment: Qt.AlignHCenter
                text: "Scan or enter code"
                font.pixelSize: 11; font.weight: Font.DemiBold; font.capitalization: Font.AllUppercase
                font.letterSpacing: 0.6
                color: Theme.secondary
            }
            TextEdit {
                objectName: "code"
                Layout.alignment: Qt.AlignHCenter
                text: PanelText.groupedCode(card.pairing.code)
                readOnly: true
                selectByMouse: true
                font.family: "monospace"; font.pixelSize: 30; font.weight: Font.DemiBold
                color: Theme.primary
                selectionColor: Theme.accent
                selectedTextColor: "white"
            }
        }

        PairingCodeCountdown {
            objectName: "countdown"
            visible: !card.pairing.openAccess
            Layout.alignment: Qt.AlignHCenter
            expiresAt: card.pairing.codeExpiresAt
            lifetime: card.pairing.codeLifetime
            now: card.clock.now
            onRenew: card.pairing.renewCode()
        }

        Text {
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignHCenter
            text: "Any phone, tablet or computer: it opens in the browser."
            font.pixelSize: 11
            wrapMode: Text.Wrap
            color: Theme.secondary
        }

        Rectangle {
            objectName: "tipBox"
            visible: card.tip.length > 0
            Layout.fillWidth: true
            implicitHeight: tipRow.implicitHeight + 18
            radius: 12
            antialiasing: true
            color: Qt.rgba(Theme.accent.r, Theme.accent.g, Theme.accent.b, 0.10)
            RowLayout {
                id: tipRow
                x: 12; y: 9
                width: parent.width - 24
                spacing: 8
                Symbol {
                    Layout.alignment: Qt.AlignTop
                    Layout.preferredWidth: 15; Layout.preferredHeight: 15
                    name: "iphone"
                    color: Theme.accent
                }
                Text {
                    objectName: "tipText"
                    Layout.fillWidth: true
                    text: card.tip
                    font.pixelSize: 11
                    wrapMode: Text.Wrap
                    color: Theme.accent
                }
            }
        }
    }
}
