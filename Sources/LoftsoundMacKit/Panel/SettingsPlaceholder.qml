import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Panel

// The settings window's page until its tabs are built: the header on the page colour.
Rectangle {
    property var audio
    property var permissions
    color: Theme.page
    ColumnLayout {
        x: 24; y: 40
        width: parent.width - 48
        spacing: 16
        AppHeader { Layout.fillWidth: true; appName: PanelText.appName; statusText: "Settings" }
        Item { Layout.fillHeight: true }
    }
    PoweredBy { anchors.horizontalCenter: parent.horizontalCenter; anchors.bottom: parent.bottom; anchors.bottomMargin: 16 }
}
