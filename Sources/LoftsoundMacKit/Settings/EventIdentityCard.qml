import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Identity": how every device presents the event (its name, the texts above and below the page, the
// welcome notice, the logo, four colours and what televisions show). The fields write into the event
// model at once; devices see them after "Apply to devices".
GlassCard {
    id: card
    required property var gala
    property color modeColor: Theme.accent
    title: "Identity"

    // A label above a text field bound to one of the model's texts.
    component Field: ColumnLayout {
        id: field
        property string label
        property string key
        Layout.fillWidth: true
        spacing: 3
        Text { text: field.label; font.pixelSize: 11; color: Theme.secondary }
        TextField {
            objectName: "field_" + field.key
            Accessible.name: field.label
            Layout.fillWidth: true
            text: card.gala[field.key]
            onTextEdited: card.gala[field.key] = text
            font.pixelSize: 13
            color: Theme.primary
            selectByMouse: true
            leftPadding: 8; rightPadding: 8; topPadding: 5; bottomPadding: 5
            background: Rectangle {
                radius: 6
                color: Theme.glass
                border.color: parent.activeFocus ? card.modeColor : Theme.glassEdge
                border.width: 1
            }
        }
    }

    // A checkbox that sets or removes one of the model's colours, its label, and while the colour is
    // set a swatch that opens the colour picker.
    component ColorChoice: RowLayout {
        id: choice
        property string label
        property string key
        readonly property color value: card.gala[key]
        readonly property bool isSet: value.valid
        spacing: 6
        CheckMark {
            id: check
            objectName: "colorCheck_" + choice.key
            Accessible.name: choice.label
            isOn: choice.isSet
            onFlipped: (on) => card.gala[choice.key] = on ? check.palette.highlight : SettingsText.noColor()
        }
        Text { text: choice.label; font.pixelSize: 12; color: Theme.primary }
        AbstractButton {
            objectName: "colorWell_" + choice.key
            visible: choice.isSet
            implicitWidth: 30; implicitHeight: 18
            focusPolicy: Qt.StrongFocus
            FocusRing { radius: 10 }
            Accessible.name: choice.label + " colour"
            onClicked: card.pickColor(choice.key)
            background: Rectangle {
                radius: 5
                antialiasing: true
                color: Theme.glass
                border.color: Theme.glassEdge
                Rectangle {
                    anchors.fill: parent
                    anchors.margins: 3
                    radius: 3
                    color: choice.isSet ? choice.value : "transparent"
                    border.color: Qt.rgba(0, 0, 0, 0.12)
                }
            }
        }
    }

    // The colour picker, shared by the four colours: it writes back into the one it was opened for.
    property string pickingColor
    function pickColor(key) {
        pickingColor = key
        colorDialog.selectedColor = gala[key]
        colorDialog.open()
    }
    ColorDialog {
        id: colorDialog
        objectName: "colorDialog"
        title: "Choose a colour"
        options: ColorDialog.ShowAlphaChannel
        onAccepted: if (card.pickingColor.length > 0) card.gala[card.pickingColor] = selectedColor
    }
    FileDialog {
        id: logoDialog
        objectName: "logoDialog"
        title: "Choose a logo"
        fileMode: FileDialog.OpenFile
        currentFolder: SettingsText.picturesFolder()
        nameFilters: ["Pictures (*.png *.jpg *.jpeg *.webp *.PNG *.JPG *.JPEG *.WEBP)"]
        onAccepted: card.logoChosen(selectedFile)
    }
    // A picked logo file: the model copies it into the event store.
    function logoChosen(url) {
        const path = SettingsText.localPath(url)
        if (path.length > 0) gala.chooseLogo(path)
    }

    Field { label: "Name (instead of Loftsound)"; key: "name" }
    Field { label: "Text above"; key: "top" }
    Field { label: "Text below"; key: "bottom" }
    Field { label: "Welcome notice"; key: "welcome" }
    RowLayout {
        Layout.fillWidth: true
        Text {
            objectName: "logoLine"
            Layout.fillWidth: true
            elide: Text.ElideMiddle
            text: SettingsText.logoLine(card.gala.logoName)
            font.pixelSize: 12
            color: Theme.secondary
        }
        CapsuleButton {
            objectName: "chooseLogoButton"
            title: "Choose logo"; symbol: "photo"
            modeColor: card.modeColor
            onClicked: logoDialog.open()
        }
    }
    RowLayout {
        spacing: 14
        ColorChoice { label: "Accent"; key: "accent" }
        ColorChoice { label: "Background"; key: "background" }
        ColorChoice { label: "Text"; key: "text" }
        ColorChoice { label: "Logo plate"; key: "logoPlate" }
    }
    CheckMark {
        objectName: "welcomeOnTV"
        text: "Show the welcome notice on TVs"
        isOn: card.gala.welcomeOnTV
        onFlipped: (on) => card.gala.welcomeOnTV = on
    }
    CheckMark {
        objectName: "formsOnTV"
        Layout.topMargin: -4
        text: "Show forms on TVs"
        isOn: card.gala.formsOnTV
        onFlipped: (on) => card.gala.formsOnTV = on
    }
    Text {
        Layout.fillWidth: true
        Layout.topMargin: -4
        wrapMode: Text.Wrap
        text: "Off: phones and computers get them, TVs keep showing the broadcast."
        font.pixelSize: 11
        color: Theme.tertiary
    }
    RowLayout {
        Layout.fillWidth: true
        spacing: 10
        Text {
            objectName: "identityMessage"
            visible: text.length > 0
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: card.gala.message
            font.pixelSize: 11
            color: Theme.secondary
        }
        Item { Layout.fillWidth: true; visible: card.gala.message.length === 0 }
        CapsuleButton {
            objectName: "applyIdentityButton"
            title: "Apply to devices"; symbol: "checkmark"; isProminent: true
            modeColor: card.modeColor
            onClicked: card.gala.apply()
        }
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "Empty fields stay as they are in Loftsound. \u201cPowered by Halvorn\u201d is always shown under the page."
        font.pixelSize: 11
        color: Theme.tertiary
    }
}
