import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Address & access": the host label under ".local" (checked on the network before it applies),
// how its announcement goes, the plain address for devices without ".local", and open access.
GlassCard {
    id: card
    required property var audio
    readonly property string currentLabel: audio.hostLabel
    property string draft
    title: "Address & access"

    AccessCheck { id: check; audio: card.audio }
    Component.onCompleted: draft = currentLabel
    // A new stored label (after an apply) replaces the draft; later, so that the bindings that read
    // the label first do not see the draft change under them.
    onCurrentLabelChanged: Qt.callLater(() => card.draft = card.currentLabel)

    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Text { text: "Address"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
        Item { Layout.fillWidth: true; Layout.minimumWidth: 12 }
        AddressField {
            objectName: "addressField"
            draft: card.draft
            onEdited: (text) => card.draft = text
            onSubmitted: check.apply(card.draft)
        }
        CapsuleButton {
            objectName: "applyButton"
            title: "Apply"
            symbol: "checkmark"
            enabled: SettingsText.canApply(card.draft, card.currentLabel, check.checking)
            onClicked: check.apply(card.draft)
        }
    }
    Text {
        objectName: "accessStatus"
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: SettingsText.accessStatus(check.isInvalid, check.checking, card.draft, check.takenLabel,
                                        card.audio.hostStatus, card.currentLabel)
        font.pixelSize: 12
        color: SettingsText.accessStatusWarns(check.isInvalid, check.takenLabel, card.audio.hostStatus)
               ? Theme.accent : Theme.secondary
    }
    TextEdit {
        objectName: "addressHint"
        Layout.fillWidth: true
        visible: text.length > 0
        readOnly: true
        selectByMouse: true
        wrapMode: Text.Wrap
        text: SettingsText.addressHint(card.audio.ipAddress)
        font.pixelSize: 12
        color: Theme.secondary
    }
    Rectangle { Layout.fillWidth: true; implicitHeight: 1; color: Theme.glassEdge }
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        ColumnLayout {
            Layout.fillWidth: true
            spacing: 1
            Text { text: "Open access"; font.pixelSize: 13; font.weight: Font.DemiBold; color: Theme.primary }
            Text {
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: "No pairing codes: anyone on this network who opens the address can listen, see the screen and use the phone mic."
                font.pixelSize: 12
                color: Theme.secondary
            }
        }
        AccentSwitch {
            objectName: "openAccessSwitch"
            Accessible.name: "Open access"
            isOn: card.audio.openAccess
            onFlipped: (on) => card.audio.setOpenAccess(on)
        }
    }
}
