-- Demo: sample rows, written in one transaction.
BEGIN TRAN
INSERT INTO tDemoCliente (id, nome, email) VALUES (1, N'Ana Souza', N'ana@example.com')
INSERT INTO tDemoCliente (id, nome, email) VALUES (2, N'João Lima', NULL)
UPDATE tDemoCliente SET email = N'joao@example.com' WHERE id = 2
COMMIT
GO
PRINT 'Clientes de exemplo inseridos.'
GO
