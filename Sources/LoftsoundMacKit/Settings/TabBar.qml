import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// The settings window's tabs: one capsule per tab (filled with the mode colour when selected), a
// small accent dot on the tabs that need attention. A click emits `picked`; the host owns the
// selection.
RowLayout {
    id: bar
    property string selection
    property var tabs: []
    property var attention: []
    property color modeColor: Theme.accent
    signal picked(string tab)
    spacing: 8

    Repeater {
        model: bar.tabs
        // A page tab to a screen reader, selected while it is the host's selection.
        delegate: T.TabButton {
            id: tabButton
            required property string modelData
            readonly property bool isSelected: modelData === bar.selection
            objectName: "tab_" + modelData
            focusPolicy: Qt.StrongFocus
            FocusRing { radius: height / 2 + 3 }
            implicitHeight: 28
            implicitWidth: label.implicitWidth + 24
            checkable: false
            autoExclusive: false
            Accessible.name: SettingsText.tabTitle(modelData)
            Accessible.selectable: true
            Accessible.selected: isSelected
            onClicked: bar.picked(modelData)

            background: Item {
                Glass { anchors.fill: parent; radius: height / 2 }
                Rectangle {
                    anchors.fill: parent
                    radius: height / 2
                    antialiasing: true
                    // A click selects at once, without animation.
                    color: tabButton.isSelected ? bar.modeColor : "transparent"
                }
            }
            contentItem: Item {
                Row {
                    id: label
                    anchors.centerIn: parent
                    spacing: 5
                    Symbol {
                        anchors.verticalCenter: parent.verticalCenter
                        width: 13; height: 13
                        name: SettingsText.tabSymbol(tabButton.modelData)
                        color: tabButton.isSelected ? "white" : Theme.primary
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: SettingsText.tabTitle(tabButton.modelData)
                        font.pixelSize: 12; font.weight: Font.DemiBold
                        color: tabButton.isSelected ? "white" : Theme.primary
                    }
                }
            }
            Rectangle {
                // On the selected tab's capsule (the same colour in Communicator mode) a ring in the
                // page colour keeps the dot visible.
                objectName: "attention_" + tabButton.modelData
                visible: bar.attention.indexOf(tabButton.modelData) >= 0
                width: 7; height: 7; radius: 3.5
                x: parent.width - width + 1; y: -1
                color: Theme.accent
                antialiasing: true
                Rectangle {
                    objectName: "attentionRing_" + tabButton.modelData
                    visible: tabButton.isSelected
                    anchors.centerIn: parent
                    width: 11; height: 11; radius: 5.5
                    z: -1
                    color: Theme.page
                    antialiasing: true
                }
            }
        }
    }
    Item { Layout.fillWidth: true }
}
