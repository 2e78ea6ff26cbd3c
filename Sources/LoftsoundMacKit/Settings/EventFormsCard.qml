import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Dialogs
import QtQuick.Layouts
import Loftsound.Design
import Loftsound.Settings

// "Forms": every form with its state and how many devices answered, the forms file opened in the
// desktop's editor, and the folder where answers are published with its state.
GlassCard {
    id: card
    required property var gala
    property color modeColor: Theme.accent
    title: "Forms"

    FolderDialog {
        id: folderDialog
        objectName: "folderDialog"
        title: "Choose the answers folder"
        currentFolder: SettingsText.fileUrl(card.gala.answersFolder)
        onAccepted: card.folderChosen(selectedFolder)
    }
    // A picked answers folder: the model keeps it and checks that it can be written.
    function folderChosen(url) {
        const path = SettingsText.localPath(url)
        if (path.length > 0) gala.chooseAnswersFolder(path)
    }

    Text {
        objectName: "noForms"
        visible: card.gala.forms.length === 0
        text: "No forms yet."
        font.pixelSize: 12
        color: Theme.secondary
    }
    RowLayout {
        objectName: "storeProblem"
        visible: card.gala.storeProblem.length > 0
        Layout.fillWidth: true
        spacing: 5
        Symbol {
            Layout.preferredWidth: 12; Layout.preferredHeight: 12
            Layout.alignment: Qt.AlignTop
            Layout.topMargin: 1
            name: "exclamationmark.triangle.fill"
            color: Theme.orange
        }
        Text {
            objectName: "storeProblemText"
            Layout.fillWidth: true
            wrapMode: Text.Wrap
            text: card.gala.storeProblem
            font.pixelSize: 11
            color: Theme.orange
        }
    }
    Repeater {
        model: card.gala.forms
        delegate: RowLayout {
            required property var modelData
            objectName: "formRow"
            Layout.fillWidth: true
            spacing: 8
            Text {
                objectName: "formTitle"
                Layout.maximumWidth: 380
                elide: Text.ElideRight
                text: modelData.title
                font.pixelSize: 13; font.weight: Font.DemiBold
                color: Theme.primary
            }
            Text {
                objectName: "closedBadge"
                visible: modelData.open === false
                text: "closed"
                font.pixelSize: 11
                color: Theme.secondary
            }
            Item { Layout.fillWidth: true }
            Text {
                objectName: "answerCount"
                text: SettingsText.answerCount(modelData.answers || 0)
                font.pixelSize: 12  // the font's digits share one width
                color: Theme.secondary
            }
        }
    }
    RowLayout {
        CapsuleButton {
            objectName: "editFormsButton"
            title: "Edit forms"; symbol: "doc.text"
            modeColor: card.modeColor
            onClicked: card.gala.openFormsFile()
        }
    }
    ColumnLayout {
        Layout.fillWidth: true
        spacing: 6
        Text {
            text: "Answers are written here as they arrive"
            font.pixelSize: 11
            color: Theme.secondary
        }
        // The path, cut in the middle to what two lines hold.
        TextMetrics {
            id: pathMetrics
            font: folderPath.font
            text: card.gala.answersFolder
            elide: Text.ElideMiddle
            elideWidth: Math.max(0, 2 * folderPath.width - 24)
        }
        Text {
            id: folderPath
            objectName: "answersFolder"
            Layout.fillWidth: true
            text: pathMetrics.elidedText
            wrapMode: Text.WrapAnywhere
            maximumLineCount: 2
            font.family: "monospace"; font.pixelSize: 12
            color: Theme.primary
        }
        RowLayout {
            spacing: 8
            CapsuleButton {
                objectName: "changeFolderButton"
                title: "Change folder"; symbol: "folder.badge.gearshape"
                modeColor: card.modeColor
                onClicked: folderDialog.open()
            }
            CapsuleButton {
                objectName: "showFolderButton"
                title: "Show in Files"; symbol: "folder"
                modeColor: card.modeColor
                onClicked: card.gala.showAnswersFolder()
            }
        }
        RowLayout {
            objectName: "folderState"
            Layout.fillWidth: true
            spacing: 5
            readonly property bool hasProblem: card.gala.folderProblem.length > 0
            Symbol {
                Layout.preferredWidth: 12; Layout.preferredHeight: 12
                Layout.alignment: Qt.AlignTop
                Layout.topMargin: 1
                name: parent.hasProblem ? "exclamationmark.triangle.fill" : "checkmark.circle.fill"
                color: parent.hasProblem ? Theme.orange : Theme.secondary
            }
            Text {
                objectName: "folderStateText"
                Layout.fillWidth: true
                wrapMode: Text.Wrap
                text: parent.hasProblem ? card.gala.folderProblem
                                        : "Writable: answers.csv and photos are updated with every answer."
                font.pixelSize: 11
                color: parent.hasProblem ? Theme.orange : Theme.secondary
            }
        }
    }
    Text {
        Layout.fillWidth: true
        wrapMode: Text.Wrap
        text: "Forms live in a text file (steps, and questions: yes/no, text, number, options, photo). Save the file and devices get the change. A copy of every answer also stays in Loftsound\u2019s own folder."
        font.pixelSize: 11
        color: Theme.tertiary
    }
}
