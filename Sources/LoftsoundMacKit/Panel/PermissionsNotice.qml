import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design

// A permission is missing: the whole notice opens the settings window.
AbstractButton {
    id: root
    signal activated()
    onClicked: root.activated()
    focusPolicy: Qt.StrongFocus
    Accessible.name: "Permissions needed: open the settings"
    FocusRing { radius: 17 }
    leftPadding: 14; rightPadding: 14; topPadding: 10; bottomPadding: 10
    background: Glass { radius: 16 }
    contentItem: RowLayout {
        spacing: 10
        Notice {
            Layout.fillWidth: true
            symbol: "exclamationmark.shield.fill"
            title: "Permissions needed"
            detail: "Some features won\u2019t work until allowed."
        }
        Symbol { Layout.preferredWidth: 11; Layout.preferredHeight: 11; name: "chevron.right"; color: Theme.tertiary }
    }
}
