import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// The header's low-data switch: WebRTC for every web device in Communicator mode; greyed out and
// unusable in Broadcast mode, which ignores it.
RowLayout {
    id: lowData
    required property var audio
    spacing: 6
    enabled: !audio.syncEnabled
    opacity: audio.syncEnabled ? 0.45 : 1

    HoverHandler { id: hover }
    KitTip { objectName: "lowDataTip"; text: SettingsText.lowDataTip; visible: hover.hovered || lowDataSwitch.visualFocus }

    Symbol {
        Layout.preferredWidth: 13; Layout.preferredHeight: 13
        name: "antenna.radiowaves.left.and.right"
        color: Theme.secondary
    }
    Text { text: "Low data"; font.pixelSize: 12; font.weight: Font.DemiBold; color: Theme.primary }
    AccentSwitch {
        id: lowDataSwitch
        objectName: "lowDataSwitch"
        small: true
        isOn: lowData.audio.lowDataMode
        Accessible.name: "Low data"
        onFlipped: (on) => lowData.audio.setLowDataMode(on)
    }
}
