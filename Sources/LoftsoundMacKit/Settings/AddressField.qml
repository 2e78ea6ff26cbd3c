import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design

// The host-label field with its ".local" suffix, in monospace on a faint rounded plate. Typing
// emits `edited` (the host keeps the draft), Return emits `submitted`.
Rectangle {
    id: field
    property string draft
    signal edited(string draft)
    signal submitted()
    implicitWidth: row.implicitWidth + 20
    implicitHeight: row.implicitHeight + 12
    radius: 8
    color: Qt.rgba(Theme.primary.r, Theme.primary.g, Theme.primary.b, 0.06)

    RowLayout {
        id: row
        x: 10; y: 6
        spacing: 0
        TextField {
            id: input
            objectName: "addressInput"
            Accessible.name: "Computer name"
            FocusRing { radius: 8; inset: -4 }
            Layout.minimumWidth: 80
            Layout.maximumWidth: 220
            Layout.preferredWidth: Math.max(80, Math.min(220, implicitWidth))
            background: null
            padding: 0
            placeholderText: "loftsound"
            placeholderTextColor: Theme.tertiary
            horizontalAlignment: TextInput.AlignRight
            font.family: "monospace"; font.pixelSize: 13
            color: Theme.primary
            text: field.draft
            onTextEdited: field.edited(text)
            onAccepted: field.submitted()
        }
        Text { text: ".local"; font.family: "monospace"; font.pixelSize: 13; color: Theme.secondary }
    }
}
