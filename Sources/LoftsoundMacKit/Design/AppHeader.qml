import QtQuick
import QtQuick.Layouts
import Loftsound.Design

// The top row of the panel and of the settings window: the badge in the mode colour, the edition's
// name with the status line below it, and the caller's trailing views.
RowLayout {
    id: header
    property string appName
    property string statusText
    property color modeColor: Theme.accent
    default property alias trailing: trailingRow.data
    spacing: 10

    Rectangle {
        objectName: "headerBadge"
        Layout.preferredWidth: 34; Layout.preferredHeight: 34
        radius: 10
        antialiasing: true
        color: header.modeColor
        Behavior on color { ColorAnimation { duration: 250; easing.type: Easing.InOutQuad } }
        Symbol { anchors.centerIn: parent; width: 18; height: 18; name: "dot.radiowaves.left.and.right"; color: "white" }
    }
    ColumnLayout {
        spacing: 1
        Layout.fillWidth: true
        Layout.rightMargin: 8
        Text {
            text: header.appName
            font.pixelSize: 15; font.weight: Font.DemiBold
            color: Theme.primary
        }
        Text {
            objectName: "statusText"
            Layout.fillWidth: true
            text: header.statusText
            font.pixelSize: 12
            color: Theme.secondary
            wrapMode: Text.Wrap
            maximumLineCount: 2
            elide: Text.ElideRight
        }
    }
    RowLayout { id: trailingRow; spacing: 8 }
}
