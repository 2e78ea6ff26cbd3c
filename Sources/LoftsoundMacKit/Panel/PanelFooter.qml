import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// The address (a click copies the pairing link), the settings gear and "Quit".
RowLayout {
    id: footer
    property string address
    property color modeColor: Theme.accent
    signal copyLink()
    signal openSettings()
    signal quit()
    spacing: 6

    AbstractButton {
        objectName: "addressButton"
        Layout.fillWidth: true
        Layout.leftMargin: 2
        Layout.preferredHeight: 28
        enabled: footer.address.length > 0
        focusPolicy: Qt.StrongFocus
        Accessible.name: "Copy pairing link"
        FocusRing { radius: 8 }
        KitTip { text: "Copy pairing link"; visible: parent.hovered || parent.visualFocus }
        onClicked: footer.copyLink()
        background: Item {}
        contentItem: Text {
            objectName: "addressText"
            text: PanelText.footerAddress(footer.address)
            font.family: "monospace"; font.pixelSize: 12
            elide: Text.ElideMiddle
            maximumLineCount: 1
            verticalAlignment: Text.AlignVCenter
            color: Theme.secondary
        }
    }
    AbstractButton {
        objectName: "settingsButton"
        Layout.preferredWidth: 28; Layout.preferredHeight: 28
        focusPolicy: Qt.StrongFocus
        Accessible.name: "Settings"
        FocusRing { radius: 17 }
        KitTip { text: "Settings"; visible: parent.hovered || parent.visualFocus }
        onClicked: footer.openSettings()
        background: Rectangle { radius: 14; color: parent.hovered ? Theme.glass : "transparent" }
        contentItem: Item {
            Symbol { anchors.centerIn: parent; width: 16; height: 16; name: "gearshape"; color: Theme.secondary }
        }
    }
    CapsuleButton {
        objectName: "quitButton"
        Layout.rightMargin: 2
        title: "Quit"; symbol: "rectangle.portrait.and.arrow.right"
        modeColor: footer.modeColor
        tip: "Quit Loftsound"
        onClicked: footer.quit()
    }
}
