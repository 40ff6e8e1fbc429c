<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de">
<context>
    <name>CArchiveSettingsDlg</name>
    <message>
        <source>Archive and central database</source>
        <translation>Archiv und zentrale Datenbank</translation>
    </message>
    <message>
        <source> days</source>
        <translation> Tage</translation>
    </message>
    <message>
        <source>Keep every download</source>
        <translation>Alle Downloads behalten</translation>
    </message>
    <message>
        <source>Keep downloads for</source>
        <translation>Downloads behalten für</translation>
    </message>
    <message>
        <source>none: no central database (e.g. host=db.example dbname=pendra user=station3)</source>
        <translation>leer: keine zentrale Datenbank (z. B. host=db.example dbname=pendra user=station3)</translation>
    </message>
    <message>
        <source>Central database</source>
        <translation>Zentrale Datenbank</translation>
    </message>
    <message>
        <source>Station name</source>
        <translation>Stationsname</translation>
    </message>
    <message>
        <source>The password goes in PGPASSWORD or ~/.pgpass, never here. Changes take effect at Pendra&apos;s next start.</source>
        <translation>Das Passwort gehört in PGPASSWORD oder ~/.pgpass, nie hierher. Änderungen gelten ab dem nächsten Start von Pendra.</translation>
    </message>
    <message>
        <source>Test connection</source>
        <translation>Verbindung testen</translation>
    </message>
    <message>
        <source>Save</source>
        <translation>Speichern</translation>
    </message>
    <message>
        <source>Cancel</source>
        <translation>Abbrechen</translation>
    </message>
    <message>
        <source>A password is never kept in the connection string: give it in PGPASSWORD or ~/.pgpass.</source>
        <translation>Ein Passwort wird nie in der Verbindungszeichenfolge gespeichert: Geben Sie es in PGPASSWORD oder ~/.pgpass an.</translation>
    </message>
    <message>
        <source>A password is never kept in the connection string: remove it (it is shown masked) and give it in PGPASSWORD or ~/.pgpass.</source>
        <translation>Ein Passwort wird nie in der Verbindungszeichenfolge gespeichert: Entfernen Sie es (es wird maskiert angezeigt) und geben Sie es in PGPASSWORD oder ~/.pgpass an.</translation>
    </message>
    <message>
        <source>The connection string cannot be used: %1</source>
        <translation>Die Verbindungszeichenfolge kann nicht verwendet werden: %1</translation>
    </message>
    <message>
        <source>This build of Pendra has no central database.</source>
        <translation>Diese Ausgabe von Pendra hat keine zentrale Datenbank.</translation>
    </message>
    <message>
        <source>The station name cannot be used: %1</source>
        <translation>Der Stationsname kann nicht verwendet werden: %1</translation>
    </message>
    <message>
        <source>%1 could not be written.</source>
        <translation>%1 konnte nicht geschrieben werden.</translation>
    </message>
    <message>
        <source>No connection string to test.</source>
        <translation>Keine Verbindungszeichenfolge zum Testen.</translation>
    </message>
    <message>
        <source>Connecting...</source>
        <translation>Verbinde...</translation>
    </message>
    <message>
        <source>Connected: %1</source>
        <translation>Verbunden: %1</translation>
    </message>
    <message>
        <source>The connection failed: %1</source>
        <translation>Die Verbindung ist fehlgeschlagen: %1</translation>
    </message>
</context>
<context>
    <name>CHistoryDlg</name>
    <message>
        <source>Download history</source>
        <translation>Download-Verlauf</translation>
    </message>
    <message>
        <source>&amp;Collector:</source>
        <translation>&amp;Sammler:</translation>
    </message>
    <message>
        <source>part of a collector&apos;s name</source>
        <translation>Teil des Namens eines Sammlers</translation>
    </message>
    <message>
        <source>&amp;Save lines as...</source>
        <translation>Zeilen &amp;speichern unter...</translation>
    </message>
    <message>
        <source>Close</source>
        <translation>Schließen</translation>
    </message>
    <message>
        <source>There is no download archive.</source>
        <translation>Es gibt kein Download-Archiv.</translation>
    </message>
    <message>
        <source>The download archive no longer holds this download (%1).</source>
        <translation>Das Download-Archiv enthält diesen Download nicht mehr (%1).</translation>
    </message>
    <message>
        <source>Save lines as</source>
        <translation>Zeilen speichern unter</translation>
    </message>
    <message>
        <source>Text files (*.txt);;All files (*)</source>
        <translation>Textdateien (*.txt);;Alle Dateien (*)</translation>
    </message>
    <message>
        <source>Cannot write %1: %2.</source>
        <translation>%1 kann nicht geschrieben werden: %2.</translation>
    </message>
</context>
<context>
    <name>CSettingsDlg</name>
    <message>
        <source>The path, prefix and suffix can hold %1 characters together; this text would make them %2.</source>
        <translation>Pfad, Präfix und Suffix können zusammen %1 Zeichen enthalten; mit diesem Text wären es %2.</translation>
    </message>
    <message>
        <source>The path %1 is too long: the path, prefix and suffix can hold %2 characters together.</source>
        <translation>Der Pfad %1 ist zu lang: Pfad, Präfix und Suffix können zusammen %2 Zeichen enthalten.</translation>
    </message>
</context>
<context>
    <name>MainWindow</name>
    <message>
        <source>Download &amp;history...</source>
        <translation>Download-&amp;Verlauf...</translation>
    </message>
    <message>
        <source>&amp;Open</source>
        <translation>Ö&amp;ffnen</translation>
    </message>
    <message>
        <source>&amp;Quit</source>
        <translation>&amp;Beenden</translation>
    </message>
</context>
<context>
    <name>PendraSettingsDialog</name>
    <message>
        <source>Keep Pendra in the tray when its window is closed</source>
        <translation>Pendra beim Schließen des Fensters im Infobereich behalten</translation>
    </message>
    <message>
        <source>Start Pendra at login</source>
        <translation>Pendra bei der Anmeldung starten</translation>
    </message>
    <message>
        <source>Archive and central database...</source>
        <translation>Archiv und zentrale Datenbank...</translation>
    </message>
</context>
<context>
    <name>desktop</name>
    <message>
        <source>%1 could not be removed.</source>
        <translation>%1 konnte nicht entfernt werden.</translation>
    </message>
    <message>
        <source>Pendra&apos;s path cannot be started from an autostart entry.</source>
        <translation>Pendras Pfad kann nicht aus einem Autostart-Eintrag gestartet werden.</translation>
    </message>
    <message>
        <source>%1 could not be made.</source>
        <translation>%1 konnte nicht angelegt werden.</translation>
    </message>
    <message>
        <source>%1 could not be written.</source>
        <translation>%1 konnte nicht geschrieben werden.</translation>
    </message>
</context>
</TS>
