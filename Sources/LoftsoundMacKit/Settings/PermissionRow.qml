import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// One permission: a green check once granted, else an accent mark and, when there is something
// to do about it, the button (`buttonTitle`) that asks for it or opens its settings.
RowLayout {
    id: row
    property string title
    property string detail
    property int permission: 0
    property string buttonTitle
    signal activated()
    Layout.fillWidth: true
    spacing: 10

    Symbol {
        objectName: "permissionMark"
        Layout.preferredWidth: 16; Layout.preferredHeight: 16
        name: SettingsText.permissionMark(row.permission)
        color: row.permission === 0 ? Theme.ok : Theme.accent
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 1
        Text { text: row.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
        Text {
            objectName: "permissionDetail"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: row.detail
            font.pixelSize: 12
            color: Theme.secondary
        }
    }
    CapsuleButton {
        objectName: "permissionButton"
        Layout.leftMargin: 8 - row.spacing
        visible: row.buttonTitle.length > 0
        title: row.buttonTitle
        symbol: "gearshape"
        onClicked: row.activated()
    }
}
