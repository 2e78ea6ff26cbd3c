import QtQuick
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// One source with its switch: an icon (a program's own when `appID` is set and it has one, else
// `symbol`, in the secondary colour), the name, and the switch. Emits `flipped` with the wanted
// value; `isOn` stays bound to the model.
RowLayout {
    id: row
    property string name
    property string symbol: "app"
    property string appID
    property bool isOn: false
    signal flipped(bool on)
    Layout.fillWidth: true
    Layout.preferredHeight: 22
    spacing: 8
    opacity: enabled ? 1 : 0.45

    Item {
        Layout.preferredWidth: 18; Layout.preferredHeight: 18
        Image {
            id: appIcon
            objectName: "appIcon"
            anchors.fill: parent
            visible: status === Image.Ready
            source: SettingsText.appIconSource(row.appID)
            sourceSize: Qt.size(36, 36)
            fillMode: Image.PreserveAspectFit
            smooth: true
            mipmap: true
        }
        Symbol {
            objectName: "sourceSymbol"
            anchors.fill: parent
            visible: !appIcon.visible
            name: row.symbol
            color: Theme.secondary
        }
    }
    Text {
        Layout.fillWidth: true
        text: row.name
        elide: Text.ElideRight
        maximumLineCount: 1
        font.pixelSize: 13
        color: Theme.primary
    }
    AccentSwitch {
        objectName: "sourceSwitch"
        Layout.leftMargin: 8 - row.spacing
        small: true
        isOn: row.isOn
        Accessible.name: row.name
        onFlipped: (on) => row.flipped(on)
    }
}
