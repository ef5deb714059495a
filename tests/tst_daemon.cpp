// The headless daemon: service-manager notifications and, run as the real
// scanctl inside private pid and mount namespaces, its control socket.
#include "datagramsocket.h"
#include "isolation.h"
#include "sdnotify.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace halvane::test;

namespace {

// Sets NOTIFY_SOCKET for one scope.
class NotifySocketVariable
{
public:
    explicit NotifySocketVariable(const QByteArray &value) : m_old(qgetenv("NOTIFY_SOCKET"))
    {
        m_wasSet = qEnvironmentVariableIsSet("NOTIFY_SOCKET");
        qputenv("NOTIFY_SOCKET", value);
    }
    ~NotifySocketVariable()
    {
        if (m_wasSet)
            qputenv("NOTIFY_SOCKET", m_old);
        else
            qunsetenv("NOTIFY_SOCKET");
    }

private:
    QByteArray m_old;
    bool m_wasSet = false;
};

// A path of exactly length bytes inside base (folders pad it out).
QString pathOfLength(const QString &base, int length)
{
    QString path = base;
    while (length - path.size() > 60) {
        path += QLatin1Char('/') + QString(50, QLatin1Char('d'));
        QDir().mkpath(path);
    }
    path += QLatin1Char('/');
    path += QString(length - path.size(), QLatin1Char('s'));
    return path;
}

} // namespace

class TestDaemon : public QObject
{
    Q_OBJECT

private slots:
    void notifiesNamedSocket_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("nameLength");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("path") << "path" << 0 << true;
        QTest::newRow("path of 107 bytes") << "path" << 107 << true;
        QTest::newRow("path of 108 bytes") << "path" << 108 << false;
        QTest::newRow("abstract") << "abstract" << 0 << true;
        QTest::newRow("abstract name of 107 bytes") << "abstract" << 107 << true;
        QTest::newRow("abstract name of 108 bytes") << "abstract" << 108 << false;
    }

    void notifiesNamedSocket()
    {
        QFETCH(QString, kind);
        QFETCH(int, nameLength);
        QFETCH(bool, delivered);

        QTemporaryDir temp(QStringLiteral("/tmp/halvane-notify-XXXXXX"));
        QVERIFY(temp.isValid());
        QString variable;
        QString bindName;
        if (kind == QLatin1String("path")) {
            const QString path = nameLength > 0 ? pathOfLength(temp.path(), nameLength)
                                                : temp.path() + QStringLiteral("/notify");
            variable = path;
            // A 108-byte path cannot be bound; the sender must refuse it alone.
            bindName = nameLength > 107 ? path.left(path.size() - 1) : path;
        } else {
            const QString unique = QStringLiteral("halvane-test-%1-%2")
                                       .arg(QCoreApplication::applicationPid())
                                       .arg(QString::fromLatin1(QTest::currentDataTag()));
            QString name = unique;
            if (nameLength > 0)
                name = (unique + QString(nameLength, QLatin1Char('n'))).left(nameLength);
            variable = QLatin1Char('@') + name;
            bindName = QLatin1Char('@') + (nameLength > 107 ? name.left(107) : name);
        }

        DatagramSocket receiver(bindName);
        QVERIFY2(receiver.isValid(), qPrintable(receiver.errorString()));
        const NotifySocketVariable env(variable.toLocal8Bit());

        const int sent = sdNotify(QByteArrayLiteral("READY=1\n"));
        if (delivered) {
            QCOMPARE(sent, 8);
            QCOMPARE(receiver.receive(5000), QByteArrayLiteral("READY=1\n"));
        } else {
            QCOMPARE(sent, -1);
            QVERIFY(receiver.receive(200).isNull());
        }
    }

    void notifiesNothingWithoutSocket_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("set");
        QTest::newRow("unset") << QByteArray() << false;
        QTest::newRow("empty") << QByteArray() << true;
        QTest::newRow("nobody listens") << QByteArray("/nonexistent/halvane-notify") << true;
    }

    void notifiesNothingWithoutSocket()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, set);
        const NotifySocketVariable env(value);
        if (!set)
            qunsetenv("NOTIFY_SOCKET");
        QCOMPARE(sdNotify(QByteArrayLiteral("WATCHDOG=1\n")), -1);
    }
};

HALVANE_TEST_MAIN_ISOLATED(TestDaemon, halvane::test::Isolation::PidAndMountNamespace)
#include "tst_daemon.moc"
