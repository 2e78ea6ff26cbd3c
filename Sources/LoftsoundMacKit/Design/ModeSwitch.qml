import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design

// The two mode cards side by side; the current mode's card is filled with its own colour. Every
// press emits `selected` with the pressed mode (also for the current one): the host decides.
RowLayout {
    id: modeSwitch
    property int mode: 0           // AppMode: 0 Communicator, 1 Broadcast
    property bool isCompact: true
    property var chips: [[], []]   // per mode, the chip texts (compact form only)
    signal selected(int mode)
    spacing: isCompact ? 8 : 10
    Accessible.role: Accessible.Grouping
    Accessible.name: "Mode"

    Repeater {
        model: AppModes.all
        delegate: AbstractButton {
            id: card
            required property var modelData
            readonly property bool isSelected: modelData.mode === modeSwitch.mode
            readonly property color ownColor: modelData.mode === 1 ? Theme.broadcast : Theme.accent
            readonly property color foreground: isSelected ? "white" : ownColor
            objectName: modelData.mode === 1 ? "broadcastCard" : "communicatorCard"
            Layout.fillWidth: true
            Layout.preferredWidth: 1
            Layout.fillHeight: true
            padding: 12
            focusPolicy: Qt.StrongFocus
            FocusRing { radius: 17 }
            checkable: false
            // To a screen reader one of two checkable cards, checked while its mode is on.
            Accessible.name: modelData.title
            Accessible.checkable: true
            Accessible.checked: isSelected
            scale: pressed ? 0.9 : 1
            Behavior on scale { SpringAnimation { spring: 5; damping: 0.55; epsilon: 0.005 } }
            onClicked: modeSwitch.selected(modelData.mode)

            background: PressableBackground {
                radius: 16
                fill: card.isSelected ? card.ownColor : "transparent"
                pressed: card.pressed
                Behavior on fill { ColorAnimation { duration: 200; easing.type: Easing.InOutQuad } }
            }
            contentItem: Item {
                implicitHeight: modeSwitch.isCompact ? compact.implicitHeight : regular.implicitHeight
                ColumnLayout {
                    id: compact
                    visible: modeSwitch.isCompact
                    width: parent.width
                    spacing: 4
                    Symbol { Layout.preferredWidth: 20; Layout.preferredHeight: 20; name: card.modelData.symbol; color: card.foreground }
                    Text {
                        text: card.modelData.title
                        font.pixelSize: 14; font.weight: Font.DemiBold
                        color: card.foreground
                    }
                    Text {
                        Layout.fillWidth: true
                        text: card.modelData.shortLine
                        font.pixelSize: 11
                        color: card.foreground
                        opacity: 0.85
                        wrapMode: Text.Wrap
                    }
                    RowLayout {
                        Layout.topMargin: 2
                        Layout.fillWidth: true
                        spacing: 4
                        Repeater {
                            model: modeSwitch.chips[card.modelData.mode]
                            delegate: Rectangle {
                                required property string modelData
                                objectName: "chip"
                                Layout.maximumWidth: chipText.implicitWidth + 14
                                Layout.fillWidth: true
                                implicitWidth: chipText.implicitWidth + 14
                                implicitHeight: chipText.implicitHeight + 4
                                radius: height / 2
                                antialiasing: true
                                color: card.isSelected ? Qt.rgba(1, 1, 1, 0.22)
                                                       : Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06)
                                Text {
                                    id: chipText
                                    anchors.fill: parent
                                    anchors.leftMargin: 7; anchors.rightMargin: 7
                                    verticalAlignment: Text.AlignVCenter
                                    text: parent.modelData
                                    font.pixelSize: 10; font.weight: Font.DemiBold
                                    fontSizeMode: Text.HorizontalFit
                                    minimumPixelSize: 8
                                    elide: Text.ElideRight
                                    color: card.foreground
                                }
                            }
                        }
                    }
                }
                RowLayout {
                    id: regular
                    visible: !modeSwitch.isCompact
                    width: parent.width
                    spacing: 10
                    Symbol {
                        Layout.alignment: Qt.AlignTop
                        Layout.preferredWidth: 22; Layout.preferredHeight: 22
                        name: card.modelData.symbol; color: card.foreground
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        spacing: 3
                        Text { text: card.modelData.title; font.pixelSize: 14; font.weight: Font.DemiBold; color: card.foreground }
                        Text {
                            Layout.fillWidth: true
                            text: card.modelData.description
                            font.pixelSize: 11; opacity: 0.88; wrapMode: Text.Wrap
                            color: card.foreground
                        }
                    }
                }
            }
        }
    }
}
