import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Loftsound.Design

// Segments sharing a glass capsule, the chosen one filled with the mode colour. `choices` are
// {value, label}; `value` stays bound to the host's model; a click on another segment emits
// `picked` with its value.
Item {
    id: picker
    property var choices: []
    property var value
    property color modeColor: Theme.accent
    signal picked(var value)
    // Each segment as wide as its label with room either side; spare width is shared in the same
    // proportions, so no label is ever cut or runs past its capsule.
    readonly property real naturalWidth: {
        let total = 4
        for (let i = 0; i < segments.count; ++i)
            total += segments.itemAt(i) ? segments.itemAt(i).naturalWidth : 0
        return total
    }
    implicitWidth: Math.max(220, naturalWidth)
    implicitHeight: 26

    Glass { anchors.fill: parent; radius: height / 2 }
    Row {
        anchors.fill: parent
        anchors.margins: 2
        Repeater {
            id: segments
            model: picker.choices
            // A radio button to a screen reader, checked while it is the host's selection.
            delegate: T.RadioButton {
                id: segment
                required property var modelData
                required property int index
                readonly property bool isSelected: modelData.value === picker.value
                objectName: "segment_" + modelData.value
                readonly property real naturalWidth: segmentLabel.implicitWidth + 24
                width: picker.naturalWidth > 4 ? naturalWidth * (picker.width - 4) / (picker.naturalWidth - 4)
                                               : (picker.width - 4) / picker.choices.length
                height: parent.height
                focusPolicy: Qt.StrongFocus
                FocusRing { radius: height / 2 + 3 }
                checkable: false
                autoExclusive: false
                Accessible.name: modelData.label
                Accessible.checkable: true
                Accessible.checked: isSelected
                onClicked: if (!isSelected) picker.picked(modelData.value)
                background: Rectangle {
                    radius: height / 2
                    antialiasing: true
                    color: segment.isSelected ? picker.modeColor : "transparent"
                    Behavior on color { ColorAnimation { duration: 150 } }
                }
                contentItem: Text {
                    id: segmentLabel
                    text: segment.modelData.label
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    elide: Text.ElideRight
                    font.pixelSize: 12; font.weight: Font.DemiBold
                    color: segment.isSelected ? "white" : Theme.primary
                }
            }
        }
    }
}
