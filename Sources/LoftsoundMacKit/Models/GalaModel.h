#pragma once

#include "LoftsoundCore/Gala/GalaConfig.h"

#include <QColor>
#include <QObject>
#include <QString>
#include <QVariantList>
#include <QVariantMap>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loftsound {

class GalaStore;
class PreferenceStore;

// The store's answers publishing as the event model uses it: answer counts, the answers folder's
// check, the republishing of every form and the last publishing problem. `basic` takes them from
// the store; while the store does not publish answers itself, it gives no counts, a check that the
// folder can be made and written, and nothing to republish.
struct GalaAnswers {
    std::function<int(const std::string& formID)> answerCount;
    // Absent when the folder can be written, else why not.
    std::function<std::optional<std::string>()> checkAnswersFolder;
    std::function<void()> publishAll;
    // The last publishing failure, absent when the last publication succeeded.
    std::function<std::optional<std::string>()> publishProblem;

    static GalaAnswers basic(std::shared_ptr<GalaStore> store);
};

// The model behind the event tab: the event identity edited in place and saved by apply(), the forms
// with their answer counts, the logo and its plate, and the answers folder. Main thread only; the
// folder check and republishing run on a worker thread and only the newest check's result is shown.
class GalaModel : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY identityChanged)
    Q_PROPERTY(QString top READ top WRITE setTop NOTIFY identityChanged)
    Q_PROPERTY(QString bottom READ bottom WRITE setBottom NOTIFY identityChanged)
    Q_PROPERTY(QString welcome READ welcome WRITE setWelcome NOTIFY identityChanged)
    Q_PROPERTY(bool formsOnTV READ formsOnTV WRITE setFormsOnTV NOTIFY identityChanged)
    Q_PROPERTY(bool welcomeOnTV READ welcomeOnTV WRITE setWelcomeOnTV NOTIFY identityChanged)
    Q_PROPERTY(QColor accent READ accent WRITE setAccent NOTIFY identityChanged)
    Q_PROPERTY(QColor background READ background WRITE setBackground NOTIFY identityChanged)
    Q_PROPERTY(QColor text READ text WRITE setText NOTIFY identityChanged)
    Q_PROPERTY(QColor logoPlate READ logoPlate WRITE setLogoPlate NOTIFY identityChanged)
    Q_PROPERTY(QString logoName READ qLogoName NOTIFY identityChanged)
    Q_PROPERTY(QVariantList forms READ qForms NOTIFY formsChanged)
    Q_PROPERTY(QString message READ qMessage NOTIFY messageChanged)
    Q_PROPERTY(QString answersFolder READ qAnswersFolder NOTIFY answersFolderChanged)
    Q_PROPERTY(QString folderProblem READ qFolderProblem NOTIFY folderProblemChanged)
    Q_PROPERTY(QString storeProblem READ qStoreProblem NOTIFY storeProblemChanged)

public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // Opens a file or folder with the desktop's default application.
    using Opener = std::function<void(const std::filesystem::path&)>;

    struct Environment {
        GalaAnswers answers; // GalaAnswers::basic(store) when its parts are empty
        Clock clock;         // the steady clock when empty
        Opener open;         // the desktop's default application when empty
        std::optional<std::filesystem::path> defaultAnswersFolder; // defaultAnswersFolder() when absent
    };

    // Loads the identity, refreshes, then checks the answers folder.
    GalaModel(std::shared_ptr<GalaStore> store, PreferenceStore& preferences, Environment environment = {},
              QObject* parent = nullptr);
    ~GalaModel() override;

    // The Documents folder's "Loftsound+ Answers".
    static std::filesystem::path defaultAnswersFolder();
    // "#RGB" or "#RRGGBB" (digits of either case) to a colour; an invalid colour for anything else.
    static QColor colorFromHex(std::string_view hex);
    // "#RRGGBB" in upper case; components outside 0 to 1 are held at the nearer end.
    static std::string hexText(const QColor& color);
    // The average brightness (alpha-weighted, no gamma) of an image file; absent when it cannot be
    // read or is transparent everywhere.
    static std::optional<double> averageBrightness(const std::filesystem::path& image);
    static GalaForm exampleForm();

    QString name() const { return name_; }
    QString top() const { return top_; }
    QString bottom() const { return bottom_; }
    QString welcome() const { return welcome_; }
    bool formsOnTV() const { return formsOnTV_; }
    bool welcomeOnTV() const { return welcomeOnTV_; }
    QColor accent() const { return accent_; }
    QColor background() const { return background_; }
    QColor text() const { return text_; }
    QColor logoPlate() const { return logoPlate_; }
    const std::optional<std::string>& logoName() const { return logoName_; }
    const std::vector<GalaForm>& forms() const { return forms_; }
    const std::map<std::string, int>& answerCounts() const { return answerCounts_; }
    const std::optional<std::string>& message() const { return message_; }
    const std::filesystem::path& answersFolder() const { return answersFolder_; }
    const std::optional<std::string>& folderProblem() const { return folderProblem_; }
    // What the store reports besides publishing: why "gala.json" (or a form of it) cannot be used,
    // and the last failure to keep answers or photos; one per line, absent when neither.
    const std::optional<std::string>& storeProblem() const { return storeProblem_; }

    void setName(const QString& value) { assign(name_, value); }
    void setTop(const QString& value) { assign(top_, value); }
    void setBottom(const QString& value) { assign(bottom_, value); }
    void setWelcome(const QString& value) { assign(welcome_, value); }
    void setFormsOnTV(bool value) { assign(formsOnTV_, value); }
    void setWelcomeOnTV(bool value) { assign(welcomeOnTV_, value); }
    void setAccent(const QColor& value) { assign(accent_, value); }
    void setBackground(const QColor& value) { assign(background_, value); }
    void setText(const QColor& value) { assign(text_, value); }
    void setLogoPlate(const QColor& value) { assign(logoPlate_, value); }

    Q_INVOKABLE void refresh();
    Q_INVOKABLE void apply();
    // Copies the chosen logo into the store's media folder as "logo.<extension>" and suggests a
    // plate for it.
    void chooseLogo(const std::filesystem::path& file);
    Q_INVOKABLE void chooseLogo(const QString& file) {
        chooseLogo(std::filesystem::path(file.toStdString()));
    }
    void chooseAnswersFolder(const std::filesystem::path& folder);
    Q_INVOKABLE void chooseAnswersFolder(const QString& folder) {
        chooseAnswersFolder(std::filesystem::path(folder.toStdString()));
    }
    Q_INVOKABLE void showAnswersFolder();
    Q_INVOKABLE void verifyFolder();
    Q_INVOKABLE void openFormsFile();

    QString qLogoName() const { return logoName_ ? QString::fromStdString(*logoName_) : QString(); }
    QVariantList qForms() const;
    QString qMessage() const { return message_ ? QString::fromStdString(*message_) : QString(); }
    QString qAnswersFolder() const { return QString::fromStdString(answersFolder_.string()); }
    QString qFolderProblem() const {
        return folderProblem_ ? QString::fromStdString(*folderProblem_) : QString();
    }
    QString qStoreProblem() const { return storeProblem_ ? QString::fromStdString(*storeProblem_) : QString(); }

signals:
    void identityChanged();
    void formsChanged();
    void messageChanged();
    void answersFolderChanged();
    void folderProblemChanged();
    void storeProblemChanged();
    // A folder check's result has been taken over (or dropped, when a newer check had started).
    void folderChecked();

private:
    template <class T> void assign(T& field, const T& value) {
        field = value;
        emit identityChanged();
    }
    void setMessage(std::string text);
    void setForms(std::vector<GalaForm> forms);
    void suggestPlate(const std::filesystem::path& logo);

    std::shared_ptr<GalaStore> store_;
    PreferenceStore& preferences_;
    Environment environment_;

    QString name_, top_, bottom_, welcome_;
    bool formsOnTV_ = false;
    bool welcomeOnTV_ = false;
    QColor accent_, background_, text_, logoPlate_; // invalid: absent
    std::optional<std::string> logoName_;
    std::vector<GalaForm> forms_;
    std::map<std::string, int> answerCounts_;
    std::optional<std::string> message_;
    std::filesystem::path answersFolder_;
    std::optional<std::string> folderProblem_;
    std::optional<std::string> storeProblem_;

    std::chrono::steady_clock::time_point lastRetry_{};
    bool retried_ = false;
    // Only the newest folder check decides: older ones finish into nothing.
    uint64_t checkGeneration_ = 0;
};

} // namespace loftsound
