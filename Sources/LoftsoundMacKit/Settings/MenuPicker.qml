import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design

// A pop-up menu of choices ({value, label}) at its natural size on a glass capsule. `value` stays
// bound to the host's model; choosing emits `picked` with the chosen value.
ComboBox {
    id: picker
    property var choices: []
    property var value
    // Shown when `value` is none of the choices.
    property string fallbackText
    signal picked(var value)

    model: choices
    textRole: "label"
    valueRole: "value"
    // Evaluated again once the choices are there: before, no value is found among them.
    currentIndex: count > 0 ? indexOfValue(value) : -1
    displayText: currentIndex >= 0 ? currentText : fallbackText
    focusPolicy: Qt.StrongFocus
    FocusRing { radius: height / 2 + 3 }
    implicitHeight: 26
    implicitWidth: Math.max(80, label.implicitWidth + 44)
    onActivated: (index) => {
        const wanted = choices[index].value
        currentIndex = Qt.binding(() => picker.count > 0 ? picker.indexOfValue(picker.value) : -1)
        picker.picked(wanted)
    }

    background: Glass { radius: height / 2 }
    contentItem: Text {
        id: label
        leftPadding: 12
        verticalAlignment: Text.AlignVCenter
        text: picker.displayText
        font.pixelSize: 12; font.weight: Font.DemiBold
        color: Theme.primary
    }
    indicator: Symbol {
        x: picker.width - width - 11
        y: (picker.height - height) / 2
        width: 10; height: 10
        rotation: picker.popup.visible ? 270 : 90
        name: "chevron.right"
        color: Theme.secondary
    }
    delegate: ItemDelegate {
        required property var modelData
        required property int index
        width: ListView.view ? ListView.view.width : implicitWidth
        height: 26
        highlighted: picker.highlightedIndex === index
        contentItem: Text {
            text: modelData.label
            font.pixelSize: 12
            font.weight: index === picker.currentIndex ? Font.Bold : Font.Normal
            color: Theme.primary
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            radius: 6
            color: parent.highlighted ? Theme.glassEdge : "transparent"
        }
    }
    popup: Popup {
        // Under the picker, aligned to its trailing edge (it sits at the end of its row).
        x: picker.width - width
        y: picker.height + 4
        width: Math.max(picker.width, 110)
        implicitHeight: contentItem.implicitHeight + 8
        padding: 4
        contentItem: ListView {
            clip: true
            implicitHeight: contentHeight
            model: picker.popup.visible ? picker.delegateModel : null
            currentIndex: picker.highlightedIndex
        }
        background: Rectangle {
            radius: 10
            color: Theme.panel
            border.color: Theme.glassEdge
        }
    }
}
