import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// One permission: a green check once granted, else an accent mark and, when there is something
// to do about it, the button (`buttonTitle`) that asks for it or opens its settings. Placed by
// hand rather than by a layout, so the wrapped detail's height follows the row's width at once.
Item {
    id: row
    property string title
    property string detail
    property int permission: 0
    property string buttonTitle
    signal activated()
    Layout.fillWidth: true
    implicitHeight: Math.max(texts.implicitHeight, button.visible ? button.implicitHeight : 0)

    Symbol {
        objectName: "permissionMark"
        width: 16; height: 16
        anchors.verticalCenter: parent.verticalCenter
        name: SettingsText.permissionMark(row.permission)
        color: row.permission === 0 ? Theme.ok : Theme.accent
    }
    Column {
        id: texts
        x: 26
        width: (button.visible ? button.x - 8 : row.width) - x
        anchors.verticalCenter: parent.verticalCenter
        spacing: 1
        Text { text: row.title; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
        Text {
            objectName: "permissionDetail"
            width: texts.width
            wrapMode: Text.Wrap
            text: row.detail
            font.pixelSize: 12
            color: Theme.secondary
        }
    }
    CapsuleButton {
        id: button
        objectName: "permissionButton"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        visible: row.buttonTitle.length > 0
        title: row.buttonTitle
        symbol: "gearshape"
        onClicked: row.activated()
    }
}
