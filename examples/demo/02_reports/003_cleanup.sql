-- Demo: tidy up a sample row and report.
DELETE FROM tDemoCliente WHERE id = 1
GO
SELECT 'Demonstração concluída' AS status
GO
