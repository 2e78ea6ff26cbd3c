import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Layouts
import Loftsound.Design

// A row of segments sharing the width on one glass capsule; the selected one is filled with the
// accent colour. `segments` holds {value, label}; a click emits `picked` with the segment's value
// and the host owns the selection.
Item {
    id: control
    property var segments: []
    property int selection
    signal picked(int value)
    Layout.fillWidth: true
    implicitHeight: 28

    Glass { anchors.fill: parent; radius: height / 2 }
    RowLayout {
        anchors.fill: parent
        anchors.margins: 2
        spacing: 2
        Repeater {
            model: control.segments
            // A radio button to a screen reader, checked while it is the host's selection.
            delegate: T.RadioButton {
                id: segment
                required property var modelData
                readonly property bool isSelected: modelData.value === control.selection
                objectName: "segment_" + modelData.value
                Layout.fillWidth: true
                Layout.fillHeight: true
                // The extra width is shared in proportion to the labels' own.
                Layout.preferredWidth: implicitContentWidth + 16
                focusPolicy: Qt.StrongFocus
                FocusRing { radius: height / 2 + 3 }
                checkable: false
                autoExclusive: false
                Accessible.name: modelData.label
                Accessible.checkable: true
                Accessible.checked: isSelected
                onClicked: control.picked(modelData.value)
                background: Rectangle {
                    radius: height / 2
                    antialiasing: true
                    color: segment.isSelected ? Theme.accent : "transparent"
                }
                contentItem: Text {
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
