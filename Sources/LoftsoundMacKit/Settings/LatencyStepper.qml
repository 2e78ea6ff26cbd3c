import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// A device's latency with four step buttons (−10, −1, +1, +10). A press emits `stepped` with the value
// plus the step, unbounded and not rounded: the engine keeps whole milliseconds within ±1000. Each
// button tells a screen reader whose latency it changes (`deviceName`).
RowLayout {
    id: stepper
    property real value: 0
    property string deviceName
    signal stepped(real ms)
    spacing: 4

    component Step: AbstractButton {
        id: step
        required property int size
        objectName: "step" + (size < 0 ? "Minus" : "Plus") + Math.abs(size)
        implicitWidth: Math.max(26, stepLabel.implicitWidth + 10)
        implicitHeight: 20
        focusPolicy: Qt.StrongFocus
        FocusRing { radius: 8 }
        Accessible.name: SettingsText.stepName(stepper.deviceName, size)
        onClicked: stepper.stepped(stepper.value + size)
        background: Rectangle {
            radius: 5
            antialiasing: true
            color: step.pressed ? Theme.glassEdge : Theme.glass
            border.color: Theme.glassEdge
            border.width: 1
        }
        contentItem: Text {
            id: stepLabel
            text: SettingsText.stepLabel(step.size)
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            font.pixelSize: 11; font.weight: Font.DemiBold
            color: Theme.primary
        }
    }

    Step { size: -10 }
    Step { size: -1 }
    // Wide enough for the widest value the engine keeps (±1000 ms).
    TextMetrics {
        id: widest
        font: valueText.font
        text: SettingsText.latencyValue(-1000)
    }
    Text {
        id: valueText
        objectName: "latencyValue"
        Layout.preferredWidth: Math.max(58, Math.ceil(widest.advanceWidth) + 8)
        horizontalAlignment: Text.AlignHCenter
        text: SettingsText.latencyValue(stepper.value)
        font.pixelSize: 12; font.weight: Font.DemiBold
        color: Theme.primary
    }
    Step { size: 1 }
    Step { size: 10 }
}
