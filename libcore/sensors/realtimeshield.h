#pragma once

#include <QFileSystemWatcher>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QTimer>

// Watches the XDG autostart folders while active and announces every file in
// them that was not there when it started: the files of a folder present at
// start are its baseline, a folder created later has none. Names are the
// kernel's bytes (pathcodec.h). The watcher gives quick notice; the poll picks
// up folders created later and anything the watcher missed.
class RealTimeShield : public QObject
{
    Q_OBJECT

public:
    explicit RealTimeShield(QObject *parent = nullptr);

    bool isActive() const { return active; }
    // ~/.config/autostart, then /etc/xdg/autostart; empty and repeated entries dropped.
    static QStringList watchedDirectories();

    Q_INVOKABLE void start();
    Q_INVOKABLE void stop();

signals:
    void persistenceChanged(const QString &locationType, const QString &name);
    void stateChanged(bool active);

private slots:
    void onDirectoryChanged(const QString &path);
    void onPollTick();

private:
    void armWatches();
    void scanDirectory(const QString &locationType, const QString &dir);
    void reportIfNew(const QString &locationType, const QString &dir, const QString &name);

    bool active = false;
    QFileSystemWatcher watcher;
    QTimer pollTimer;
    QHash<QString, QSet<QString>> snapshot;
};
