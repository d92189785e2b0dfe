/*
 * Builds a window that shows the variables, arguments and working directory of a launch report,
 * with buttons that act on the launcher or end the process. The restart and show buttons go
 * through m_env, which reports whether its request succeeded. A failed request leaves the window
 * open and puts the reason in the status label.
 */
#include "democlientwindow.h"

#include <QApplication>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdlib>

namespace {

QLabel* selectableLabel(const QString& text)
{
    // Created without a parent: Qt hands the label to the window once the layout holding it is
    // added to the window's own layout.
    auto* label = new QLabel(text);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    label->setWordWrap(true);
    return label;
}

QPushButton* button(const QString& text, const QString& objectName)
{
    auto* b = new QPushButton(text);
    b->setObjectName(objectName);
    return b;
}

// An empty path means there was no marker to create, so the text blames the way the client was
// started; otherwise it names the path that failed.
QString markerProblem(const QString& marker, const QString& path)
{
    if (path.isEmpty())
        return QStringLiteral("No %1 marker was handed over: this client was not started by "
                              "the launcher.")
            .arg(marker);
    return QStringLiteral("Cannot create the %1 marker %2.").arg(marker, path);
}

} // namespace

DemoClientWindow::DemoClientWindow(const LaunchReport& report, const vanor::app::LauncherEnv& env,
                                   QWidget* parent)
    : QWidget(parent)
    , m_env(env)
{
    setWindowTitle(QStringLiteral("Vanor (demo client)"));

    auto* form = new QFormLayout;
    for (const LaunchReport::Variable& variable : report.variables) {
        QLabel* value = selectableLabel(LaunchReport::shown(variable));
        // The variable's own name becomes the object name, so findChild can reach each value by
        // it.
        value->setObjectName(variable.name);
        form->addRow(variable.name, value);
    }
    QLabel* arguments = selectableLabel(report.arguments.join(u' '));
    arguments->setObjectName(QStringLiteral("arguments"));
    form->addRow(QStringLiteral("Arguments"), arguments);
    QLabel* folder = selectableLabel(report.workingDirectory);
    folder->setObjectName(QStringLiteral("workingDirectory"));
    form->addRow(QStringLiteral("Working directory"), folder);

    QPushButton* restart
        = button(QStringLiteral("Restart through the launcher"), QStringLiteral("restartButton"));
    QPushButton* show
        = button(QStringLiteral("Show the launcher"), QStringLiteral("showLauncherButton"));
    QPushButton* quit = button(QStringLiteral("Quit"), QStringLiteral("quitButton"));
    QPushButton* crash = button(QStringLiteral("Crash"), QStringLiteral("crashButton"));
    connect(restart, &QPushButton::clicked, this, [this] { restartThroughLauncher(0); });
    connect(show, &QPushButton::clicked, this, &DemoClientWindow::showLauncher);
    connect(quit, &QPushButton::clicked, this, [] { QApplication::exit(0); });
    // Ends the process abnormally at once, without leaving the event loop or running destructors.
    connect(crash, &QPushButton::clicked, this, [] { std::abort(); });

    auto* buttons = new QHBoxLayout;
    for (QPushButton* b : { restart, show, quit, crash })
        buttons->addWidget(b);

    m_status = new QLabel;
    m_status->setObjectName(QStringLiteral("status"));
    m_status->setWordWrap(true);

    auto* layout = new QVBoxLayout(this);
    layout->addLayout(form);
    layout->addLayout(buttons);
    layout->addWidget(m_status);
}

bool DemoClientWindow::restartThroughLauncher(int exitCode)
{
    // The request comes before the exit, so a failure keeps the client running with the reason on
    // screen.
    if (!m_env.requestRestart()) {
        m_status->setText(markerProblem(QStringLiteral("restart"), m_env.restartFile));
        return false;
    }
    // Only tells the event loop to return, so the caller still gets true; without a running loop
    // it does nothing.
    QApplication::exit(exitCode);
    return true;
}

bool DemoClientWindow::showLauncher()
{
    if (!m_env.showLauncher()) {
        m_status->setText(markerProblem(QStringLiteral("show"), m_env.showFile));
        return false;
    }
    // Unlike a restart, the client keeps running here.
    m_status->setText(QStringLiteral("Asked the launcher to show its window."));
    return true;
}
