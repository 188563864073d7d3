-- Demo: a new column and a view over the customer table.
ALTER TABLE tDemoCliente ADD email nvarchar(120) NULL
GO
CREATE VIEW vDemoClienteAtivo AS
    SELECT id, nome, email FROM tDemoCliente WHERE ativo = 1
GO
PRINT 'Coluna email e visão vDemoClienteAtivo criadas.'
GO
